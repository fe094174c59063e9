// How long a report page of n lines takes from GBK bytes to rows: charset decoding, and
// the table parse with header scoring (the regex scans dominate).
#include <benchmark/benchmark.h>

#include "crawler/charset.hpp"
#include "crawler/profile.hpp"
#include "crawler/table.hpp"
#include "fakes/portal.hpp"

namespace {

std::string sales_page(int lines) {
    std::string h = "<html><body><table><tr><td colspan=12>销售(交货)明细报表</td></tr><tr>";
    for (const auto& c : quorin::crawler::brand_profile_for("molbrant")->sales_report.columns)
        h += "<th>" + c.header + "</th>";
    h += "</tr>\n";
    for (int i = 0; i < lines; ++i) {
        h += "<tr><td>" + std::to_string(100000 + i) + "</td><td>纯牛奶250ml*24盒</td>";
        for (int c = 0; c < 10; ++c) h += "<td align=\"right\">1,2" + std::to_string(c) + "4.50</td>";
        h += "</tr>\n";
    }
    h += "<tr><td>合计</td><td></td><td>9,999</td></tr></table></body></html>";
    return quorin::fakes::to_gbk(h);
}

void BM_DecodeGbk(benchmark::State& state) {
    std::string page = sales_page(int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(quorin::crawler::decode_body(page, "text/html;charset=GBK"));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.size()));
}

void BM_ParseSalesReport(benchmark::State& state) {
    std::string text = quorin::crawler::decode_body(sales_page(int(state.range(0))), "text/html;charset=GBK");
    const auto& spec = quorin::crawler::brand_profile_for("molbrant")->sales_report;
    for (auto _ : state) {
        auto rows = quorin::crawler::parse_report_rows(text, spec.columns, spec.skip_row_regex, spec.header_anchor,
                                                       std::nullopt);
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_DecodeGbk)->Arg(100)->Arg(10000);
BENCHMARK(BM_ParseSalesReport)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
