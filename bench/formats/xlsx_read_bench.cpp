// Reading a 100,000-row x 12-column workbook with the xlsx reader against
// python3-openpyxl in read-only mode, in the same run. Run:
//   build/bench/formats/bench_xlsx_read
// Each read runs in a child process of its own. Peak memory is the child's own VmHWM
// (reported by the child from /proc/self/status): the kernel's rusage of a spawned child
// also counts the parent's peak from before the exec, which would hide the difference.
// The summary at the end gives both times, the speed-up and both peaks.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/xlsx_reader.hpp"
#include "support/child_run.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 100000;

// Twelve columns as a sales export holds them: repeated texts (period, region, customer,
// material), one text unique per row (the order number), a date, whole and fractional
// numbers.
void build_workbook(const fs::path& file) {
    lxw_workbook* wb = workbook_new(file.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "销售明细");
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "yyyy-mm-dd");
    const char* headers[12] = {"期间", "区域", "客户", "物料编码", "物料描述", "订单号",
                               "发货日期", "数量(EA)", "赠品(EA)", "净重(KG)", "含税收入", "税额"};
    for (int c = 0; c < 12; ++c) worksheet_write_string(ws, 0, lxw_col_t(c), headers[c], nullptr);
    char buf[64];
    for (int i = 0; i < kRows; ++i) {
        lxw_row_t r = lxw_row_t(i + 1);
        std::snprintf(buf, sizeof buf, "%04d-%02d", 2024 + (i % 24) / 12, 1 + i % 12);
        worksheet_write_string(ws, r, 0, buf, nullptr);
        std::snprintf(buf, sizeof buf, "菏泽-%d区", i % 20);
        worksheet_write_string(ws, r, 1, buf, nullptr);
        std::snprintf(buf, sizeof buf, "经销商%03d", i % 300);
        worksheet_write_string(ws, r, 2, buf, nullptr);
        std::snprintf(buf, sizeof buf, "M%05d", i % 400);
        worksheet_write_string(ws, r, 3, buf, nullptr);
        std::snprintf(buf, sizeof buf, "纯牛奶250ml*24-%d", i % 400);
        worksheet_write_string(ws, r, 4, buf, nullptr);
        std::snprintf(buf, sizeof buf, "SO2025%08d", i);
        worksheet_write_string(ws, r, 5, buf, nullptr);
        worksheet_write_number(ws, r, 6, 45292 + i % 700, date);
        worksheet_write_number(ws, r, 7, i % 97, nullptr);
        worksheet_write_number(ws, r, 8, i % 5, nullptr);
        worksheet_write_number(ws, r, 9, 6.25 * (i % 11), nullptr);
        worksheet_write_number(ws, r, 10, 113.5 + i * 0.37, nullptr);
        worksheet_write_number(ws, r, 11, 13.05 + (i % 13) * 0.11, nullptr);
    }
    if (workbook_close(wb) != LXW_NO_ERROR) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        std::exit(1);
    }
}

using quorin::bench::ChildResult;
using quorin::bench::run_child;

fs::path g_self;
fs::path g_book;
ChildResult g_native, g_python;

void BM_XlsxReader(benchmark::State& state) {
    for (auto _ : state) {
        g_native = run_child({g_self.string(), "--read", g_book.string()});
        if (!g_native.ok) {
            state.SkipWithError("the xlsx reader failed");
            return;
        }
        state.SetIterationTime(g_native.seconds);
    }
    state.counters["peak_rss_kb"] = double(g_native.peak_kb);
    state.SetItemsProcessed(state.iterations() * std::int64_t(kRows + 1) * 12);
}

void BM_OpenpyxlReadOnly(benchmark::State& state) {
    for (auto _ : state) {
        g_python = run_child({"/usr/bin/python3", OPENPYXL_SCRIPT, g_book.string()});
        if (!g_python.ok) {
            state.SkipWithError("the openpyxl peer failed");
            return;
        }
        state.SetIterationTime(g_python.seconds);
    }
    state.counters["peak_rss_kb"] = double(g_python.peak_kb);
    state.SetItemsProcessed(state.iterations() * std::int64_t(kRows + 1) * 12);
}

BENCHMARK(BM_XlsxReader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenpyxlReadOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

using quorin::bench::peak_rss_kb;

// The child side: opens the workbook, reads the first sheet whole and visits every cell.
int read_child(const char* file) {
    auto start = std::chrono::steady_clock::now();
    double checksum = 0;
    std::size_t texts = 0;
    try {
        quorin::formats::XlsxWorkbook book(file);
        quorin::formats::Sheet sheet = book.read_sheet(0);
        for (std::size_t r = 0; r < sheet.rows(); ++r) {
            for (std::size_t c = 0; c < sheet.cols(); ++c) {
                auto cell = sheet.at(r, c);
                checksum += cell.number;
                texts += cell.text.size();
            }
        }
    } catch (const quorin::formats::FormatError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"seconds\": %.6f, \"peak_kb\": %ld, \"checksum\": %.3f, \"text_bytes\": %zu}\n", secs, peak_rss_kb(),
                checksum, texts);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--read") return read_child(argv[2]);
    g_self = fs::read_symlink("/proc/self/exe");
    fs::path folder = fs::temp_directory_path() / ("quorin-bench-xlsx-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    g_book = folder / "book.xlsx";
    build_workbook(g_book);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (g_native.ok && g_python.ok) {
        std::printf("\n%d rows x 12 columns (%.1f MB file)\n", kRows, double(fs::file_size(g_book)) / (1 << 20));
        std::printf("  xlsx reader      %8.3f s   peak %8.1f MB\n", g_native.seconds, g_native.peak_kb / 1024.0);
        std::printf("  openpyxl (r/o)   %8.3f s   peak %8.1f MB\n", g_python.seconds, g_python.peak_kb / 1024.0);
        std::printf("  speed-up %.1fx, peak memory %.2f of openpyxl's\n", g_python.seconds / g_native.seconds,
                    double(g_native.peak_kb) / double(g_python.peak_kb));
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}
