// How long a report page of n lines takes from GBK bytes to rows: charset decoding, and
// the table parse with header scoring (the regex scans dominate).
//
// A report cell of 1, 4 and 16 MB of "&" without ";" is parsed as the crawl parses it; the
// time per MB must stay flat (within 2x from the smallest to the largest page), and it is
// printed beside the same page with plain letters in place of "&" (the floor: no reference
// to look at), the two pages taking turns. The program exits non-zero when the time per MB grows or a page's row is
// not read back whole.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "crawler/charset.hpp"
#include "crawler/profile.hpp"
#include "crawler/table.hpp"
#include "fakes/portal.hpp"
#include "support/verdict.hpp"

namespace {

quorin::bench::Verdict g_verdict;  // a page whose rows were not all read fails it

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
        // Every line (the total line is not a row), or the time is that of other work.
        if (rows.size() != std::size_t(state.range(0))) {
            const std::string why = "the page of " + std::to_string(state.range(0)) + " lines gave " +
                                    std::to_string(rows.size()) + " rows";
            g_verdict.fail("%s", why.c_str());
            state.SkipWithError(why.c_str());
            return;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
}

// A report page whose second data cell holds `mb` MB of `fill`.
std::string filled_page(int mb, char fill) {
    std::string h = "<html><body><table><tr>";
    for (const auto& c : quorin::crawler::brand_profile_for("molbrant")->sales_report.columns)
        h += "<th>" + c.header + "</th>";
    h += "</tr>\n<tr><td>100001</td><td>";
    h.append(std::size_t(mb) << 20, fill);
    h += "</td>";
    for (int c = 0; c < 10; ++c) h += "<td>1" + std::to_string(c) + "</td>";
    h += "</tr></table></body></html>";
    return h;
}

// The page's one row read back whole, or false (the failure told to the verdict).
bool parse_filled(const std::string& page, int mb) {
    const auto& spec = quorin::crawler::brand_profile_for("molbrant")->sales_report;
    auto rows = quorin::crawler::parse_report_rows(page, spec.columns, spec.skip_row_regex, spec.header_anchor, std::nullopt);
    std::size_t longest = 0;
    for (const auto& row : rows)
        for (const auto& [k, v] : row.items())
            if (v.is_string()) longest = std::max(longest, v.get_ref<const std::string&>().size());
    if (rows.size() == 1 && longest == (std::size_t(mb) << 20)) return true;
    g_verdict.fail("the %d MB page gave %zu rows, longest text %zu bytes", mb, rows.size(), longest);
    return false;
}

void BM_ParseAmpersandCell(benchmark::State& state) {
    std::string page = filled_page(int(state.range(0)), '&');
    for (auto _ : state) {
        if (!parse_filled(page, int(state.range(0)))) {
            state.SkipWithError("the page's row was not read back whole");
            return;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.size()));
}

// The page of "&" and its floor of plain letters taking turns, five runs each: the best of
// each, in milliseconds per MB; nothing when a page was not read back whole.
std::optional<std::pair<double, double>> ms_per_mb(int mb) {
    const std::string amp = filled_page(mb, '&'), plain = filled_page(mb, 'x');
    std::vector<quorin::bench::Side> sides{{.name = std::to_string(mb) + " MB of \"&\"", .run = [&] { return parse_filled(amp, mb); }},
                                           {.name = std::to_string(mb) + " MB of letters", .run = [&] { return parse_filled(plain, mb); }}};
    if (!quorin::bench::alternate(sides, 5, g_verdict, false)) return std::nullopt;
    return std::pair{*std::min_element(sides[0].ms.begin(), sides[0].ms.end()) / mb,
                     *std::min_element(sides[1].ms.begin(), sides[1].ms.end()) / mb};
}

}  // namespace

BENCHMARK(BM_DecodeGbk)->Arg(100)->Arg(10000);
BENCHMARK(BM_ParseSalesReport)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAmpersandCell)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) g_verdict.fail("unrecognised arguments");
    if (!g_verdict.failed()) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_verdict.failed()) {
        std::printf("\nreport cell of \"&\" without \";\" (ms per MB; floor: the same page of plain letters)\n");
        double lo = 1e300, hi = 0;
        for (int mb : {1, 4, 16}) {
            auto times = ms_per_mb(mb);
            if (!times) break;
            auto [amp, floor] = *times;
            lo = std::min(lo, amp);
            hi = std::max(hi, amp);
            std::printf("%3d MB: %8.2f ms/MB   floor %8.2f ms/MB   ratio %.2f\n", mb, amp, floor, amp / floor);
        }
        if (!g_verdict.failed()) {
            std::printf("largest / smallest time per MB: %.2f\n", hi / lo);
            g_verdict.goal(hi <= 2 * lo, "time per MB flat within 2x from 1 MB to 16 MB");
        }
    }
    return g_verdict.exit_code();
}
