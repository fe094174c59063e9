"""The peer of write_sales_master: the same query over `sales` and the same cells,
written with openpyxl in write-only mode. Prints one JSON line with the seconds of the
query plus the write, the process's peak resident memory in KiB and the number of rows
written below the header.

    /usr/bin/python3 openpyxl_master.py DB OUT.xlsx
"""
import json
import sqlite3
import sys
import time

from openpyxl import Workbook
from openpyxl.cell import WriteOnlyCell
from openpyxl.styles import Alignment, Font

HEADERS = ["期间", "区域", "客户", "物料编码", "物料描述", "产品系列", "不含赠数量(EA)", "赠品数量(EA)",
           "净重(KG)", "含税收入", "税额", "不含税收入", "含赠数量(EA)"]


def peak_rss_kb():
    """The high-water mark of this process's resident memory (VmHWM), in KiB."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main(db_path, out_path):
    start = time.perf_counter()
    conn = sqlite3.connect(db_path)
    rows = conn.execute(
        "SELECT period, region, customer, materialCode, materialName, productSeries, qtyEA, qtyGiftEA, "
        "qtyNetWeight, taxableRevenue, tax, netRevenue FROM sales ORDER BY period DESC, customer, materialCode")
    wb = Workbook(write_only=True)
    ws = wb.create_sheet("销售明细")
    header = []
    for text in HEADERS:
        cell = WriteOnlyCell(ws, value=text)
        cell.font = Font(bold=True)
        cell.alignment = Alignment(horizontal="center")
        header.append(cell)
    ws.append(header)
    written = 0
    for r in rows:
        texts = [v if isinstance(v, str) and v else None for v in r[:6]]
        nums = [float(v) if isinstance(v, (int, float)) else 0.0 for v in r[6:]]
        ws.append(texts + nums + [nums[0] + nums[1]])
        written += 1
    wb.save(out_path)
    conn.close()
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "peak_kb": peak_rss_kb(), "rows": written}))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
