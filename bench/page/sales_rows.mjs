// The sales data the page benchmarks share: registered customers across regions and
// 100,000 master rows over sixteen months, as the program reads them from the sales master
// workbook, and that workbook itself.

export const MASTER_ROWS = 100000;
const REGIONS = ['东区', '西区', '南区', '北区', '城区', '开发区', '高新区', '港区', '新区', '老城区'];
const SERIES = ['纯奶', '酸奶', '乳酸菌', '奶酪', '奶粉', '低温鲜奶', '儿童奶', '高钙奶', '早餐奶', '风味奶', '有机奶', '常温酸奶'];
const PERIODS = Array.from({ length: 16 }, (_, i) => {
  const m = 6 + i; // 2024-07 … 2025-10
  return `${2024 + Math.floor(m / 12)}-${String((m % 12) + 1).padStart(2, '0')}`;
});
const MATERIALS = Array.from({ length: 80 }, (_, i) => ({ name: `${200 + (i % 7) * 50}ml${SERIES[i % SERIES.length]}${i}`, series: SERIES[i % SERIES.length] }));

export const customers = Array.from({ length: 200 }, (_, i) => ({
  name: `客户${String(i).padStart(3, '0')}商行`,
  district: REGIONS[i % REGIONS.length],
  account: `acct${i}`,
}));

// The rows as the program answers them: period, region (empty for some, as the portal
// leaves it), customer, material, series and the figures.
export function masterRows(count = MASTER_ROWS) {
  const rows = [];
  for (const period of PERIODS) {
    for (let c = 0; c < customers.length; c++) {
      for (let k = 0; k < 32 && rows.length < count; k++) {
        const n = rows.length;
        const m = MATERIALS[(c * 7 + k) % MATERIALS.length];
        const qty = 10 + ((n * 37) % 190);
        const net = Math.round(qty * (30 + (n % 23)) * 100) / 100;
        rows.push({
          period,
          region: n % 11 === 0 ? '' : customers[c].district,
          customer: customers[c].name,
          materialCode: `M-${m.name}`,
          materialName: m.name,
          productSeries: m.series,
          qtyEA: qty,
          qtyGiftEA: n % 5 === 0 ? 2 : 0,
          qtyNetWeight: qty * 2,
          taxableRevenue: Math.round(net * 113) / 100,
          tax: Math.round(net * 13) / 100,
          netRevenue: net,
        });
      }
    }
  }
  return rows;
}

const HEADER = ['期间', '区域', '客户', '物料编码', '物料描述', '产品系列', '不含赠数量(EA)', '赠品数量(EA)', '净重(KG)', '含税收入', '税额', '不含税收入'];

// The sales master workbook of those rows, as bytes.
export function masterWorkbook(XLSX, rows) {
  const aoa = [HEADER, ...rows.map((r) => [r.period, r.region, r.customer, r.materialCode, r.materialName, r.productSeries, r.qtyEA, r.qtyGiftEA, r.qtyNetWeight, r.taxableRevenue, r.tax, r.netRevenue])];
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(aoa), '销售明细');
  return XLSX.write(wb, { type: 'buffer', bookType: 'xlsx' });
}
