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
#include <chrono>
#include <cstdio>

#include "crawler/charset.hpp"
#include "crawler/profile.hpp"
#include "crawler/table.hpp"
#include "fakes/portal.hpp"
#include "support/verdict.hpp"

namespace {

bool g_failed = false;  // a page whose rows were not all read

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
            g_failed = true;
            state.SkipWithError(("the page of " + std::to_string(state.range(0)) + " lines gave " +
                                 std::to_string(rows.size()) + " rows")
                                    .c_str());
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

std::size_t parse_filled(const std::string& page, int mb) {
    const auto& spec = quorin::crawler::brand_profile_for("molbrant")->sales_report;
    auto rows = quorin::crawler::parse_report_rows(page, spec.columns, spec.skip_row_regex, spec.header_anchor, std::nullopt);
    std::size_t longest = 0;
    for (const auto& row : rows)
        for (const auto& [k, v] : row.items())
            if (v.is_string()) longest = std::max(longest, v.get_ref<const std::string&>().size());
    if (rows.size() != 1 || longest != (std::size_t(mb) << 20)) {
        std::fprintf(stderr, "FAILED: the %d MB page gave %zu rows, longest text %zu bytes\n", mb, rows.size(), longest);
        std::exit(1);
    }
    return rows.size();
}

void BM_ParseAmpersandCell(benchmark::State& state) {
    std::string page = filled_page(int(state.range(0)), '&');
    for (auto _ : state) benchmark::DoNotOptimize(parse_filled(page, int(state.range(0))));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.size()));
}

// The page of "&" and its floor of plain letters taking turns, five runs each: the best of
// each, in milliseconds per MB.
std::pair<double, double> ms_per_mb(int mb) {
    const std::string amp = filled_page(mb, '&'), plain = filled_page(mb, 'x');
    double best_amp = 1e300, best_plain = 1e300;
    auto time = [mb](const std::string& page) {
        auto t0 = std::chrono::steady_clock::now();
        parse_filled(page, mb);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / mb;
    };
    for (int i = 0; i < 5; ++i) {
        best_amp = std::min(best_amp, time(amp));
        best_plain = std::min(best_plain, time(plain));
    }
    return {best_amp, best_plain};
}

}  // namespace

BENCHMARK(BM_DecodeGbk)->Arg(100)->Arg(10000);
BENCHMARK(BM_ParseSalesReport)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAmpersandCell)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_failed) {
        std::fprintf(stderr, "FAILED: a report page was not read whole\n");
        return 1;
    }

    std::printf("\nreport cell of \"&\" without \";\" (ms per MB; floor: the same page of plain letters)\n");
    double lo = 1e300, hi = 0;
    for (int mb : {1, 4, 16}) {
        auto [amp, floor] = ms_per_mb(mb);
        lo = std::min(lo, amp);
        hi = std::max(hi, amp);
        std::printf("%3d MB: %8.2f ms/MB   floor %8.2f ms/MB   ratio %.2f\n", mb, amp, floor, amp / floor);
    }
    std::printf("largest / smallest time per MB: %.2f\n", hi / lo);
    quorin::bench::Verdict verdict;
    verdict.goal(hi <= 2 * lo, "time per MB flat within 2x from 1 MB to 16 MB");
    return verdict.exit_code();
}
