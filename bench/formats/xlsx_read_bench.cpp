// Reading a 100,000-row x 12-column workbook with shared strings through the product's
// table import (`import_parse_file`, the page's command: the xlsx reader plus the rows
// written as the reply's JSON text), against two others in the same run:
//   openpyxl  python3-openpyxl in read-only mode, every row's values kept in memory
//   inflate   C zlib inflating the parts the reader reads (the worksheet XML and the shared
//             strings), thrown away as they come: the floor no reader of this file can go
//             under, since every byte of the XML has to be inflated
// Each measurement runs in a child process of its own, which reports its wall time, its
// CPU seconds over the same span and its peak memory (VmHWM from /proc/self/status; the
// kernel's rusage of a spawned child also counts the parent's peak from before the exec).
// The three sides take turns, RUNS times (3 by default), and each figure is printed as
// min / median / max; a failed child, or the two readers reading another number of rows
// than the workbook holds, fails the run. On a busy machine compare CPU seconds: the goals
// are in CPU seconds, judged on the median of each run's ratio, and a missed one fails the
// run: the import at least 10x as fast as openpyxl, and at most 8x the inflate floor.
//   build/bench/formats/bench_xlsx_read [RUNS]
//   build/bench/formats/bench_xlsx_read --write BOOK.xlsx; ... --import BOOK.xlsx   (one side alone)
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/dialogs.hpp"
#include "core/json.hpp"
#include "records/table_import.hpp"
#include "support/child_run.hpp"
#include "support/verdict.hpp"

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

using quorin::bench::peak_rss_kb;
using quorin::bench::process_cpu_seconds;

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The product's command: the reply's JSON text of every row of the first worksheet.
int import_child(const char* file) {
    quorin::platform::HeadlessDialogs dialogs;
    auto start = std::chrono::steady_clock::now();
    double cpu = process_cpu_seconds();
    quorin::core::JsonText reply = quorin::records::import_parse_file(dialogs, std::string(file));
    double secs = since(start);
    cpu = process_cpu_seconds() - cpu;
    const long peak = peak_rss_kb();  // before the reply is read back, which is not measured
    quorin::json back = quorin::json::parse(reply.text, nullptr, false);
    if (back.is_discarded() || back["ok"] != true || !back["rows"].is_array()) {
        std::fprintf(stderr, "import failed: %.300s\n", reply.text.c_str());
        return 1;
    }
    std::printf("{\"seconds\": %.6f, \"cpu_seconds\": %.6f, \"peak_kb\": %ld, \"reply_bytes\": %zu, \"rows\": %zu}\n",
                secs, cpu, peak, reply.text.size(), back["rows"].size());
    return 0;
}

// The floor: the compressed bytes of the parts the reader reads, inflated by zlib into a
// buffer of the size the reader reads in, and dropped.
int inflate_child(const char* file) {
    int err = 0;
    zip_t* z = zip_open(file, ZIP_RDONLY, &err);
    if (!z) return 1;
    std::vector<std::string> compressed;
    for (const char* part : {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"}) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat(z, part, 0, &st) != 0 || st.comp_method != ZIP_CM_DEFLATE) {
            std::fprintf(stderr, "%s is not a deflated part\n", part);
            return 1;
        }
        zip_file_t* f = zip_fopen(z, part, ZIP_FL_COMPRESSED);
        std::string bytes(st.comp_size, '\0');
        if (!f || zip_fread(f, bytes.data(), bytes.size()) != zip_int64_t(bytes.size())) return 1;
        zip_fclose(f);
        compressed.push_back(std::move(bytes));
    }
    zip_close(z);
    auto start = std::chrono::steady_clock::now();
    double cpu = process_cpu_seconds();
    std::vector<unsigned char> out(256 * 1024);
    std::size_t total = 0;
    for (auto& bytes : compressed) {
        z_stream zs{};
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return 1;
        zs.next_in = reinterpret_cast<Bytef*>(bytes.data());
        zs.avail_in = uInt(bytes.size());
        int rc = Z_OK;
        while (rc == Z_OK) {
            zs.next_out = out.data();
            zs.avail_out = uInt(out.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            total += out.size() - zs.avail_out;
        }
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) {
            std::fprintf(stderr, "inflate failed: %d\n", rc);
            return 1;
        }
    }
    double secs = since(start);
    cpu = process_cpu_seconds() - cpu;
    std::printf("{\"seconds\": %.6f, \"cpu_seconds\": %.6f, \"peak_kb\": %ld, \"xml_bytes\": %zu}\n", secs, cpu,
                peak_rss_kb(), total);
    return 0;
}

struct Series {
    std::vector<double> wall, cpu, peak;
};

void add(Series& s, const quorin::bench::ChildResult& r) {
    s.wall.push_back(r.seconds * 1000);
    s.cpu.push_back(r.cpu_seconds * 1000);
    s.peak.push_back(r.peak_kb / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--import") return import_child(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--inflate") return inflate_child(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--write") {  // the workbook alone, e.g. for a profiler
        build_workbook(argv[2]);
        return 0;
    }
    const auto given = quorin::bench::read_rounds(argc, argv, 3, "bench_xlsx_read [ROUNDS>=3]");
    if (!given) return 2;
    const int runs = *given;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path folder = fs::temp_directory_path() / ("quorin-bench-xlsx-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::path book = folder / "book.xlsx";
    build_workbook(book);

    std::printf("%d rows x 12 columns, shared strings (%.1f MB file), %d runs each, taking turns; min / median / max\n",
                kRows, double(fs::file_size(book)) / (1 << 20), runs);
    Series ours, peer, floor;
    std::vector<double> peer_over_ours_cpu, ours_over_floor_cpu, peer_over_ours_wall, ours_over_floor_wall;
    quorin::bench::Verdict verdict;
    for (int i = 0; i < runs && !verdict.failed(); ++i) {
        auto o = quorin::bench::run_child({self.string(), "--import", book.string()});
        auto p = quorin::bench::run_child({"/usr/bin/python3", OPENPYXL_SCRIPT, book.string()});
        auto f = quorin::bench::run_child({self.string(), "--inflate", book.string()});
        // Both readers must have read every row (the header row with the rest), or their
        // times measure different work.
        if (!o.ok || !p.ok || !f.ok || o.cpu_seconds <= 0 || p.cpu_seconds <= 0 || f.cpu_seconds <= 0 ||
            o.rows != kRows + 1 || p.rows != o.rows) {
            verdict.fail("import %s (%ld rows), openpyxl %s (%ld rows), inflate %s; %d rows written",
                         o.ok ? "ran" : "failed", o.rows, p.ok ? "ran" : "failed", p.rows, f.ok ? "ran" : "failed",
                         kRows + 1);
            break;
        }
        add(ours, o);
        add(peer, p);
        add(floor, f);
        peer_over_ours_cpu.push_back(p.cpu_seconds / o.cpu_seconds);
        ours_over_floor_cpu.push_back(o.cpu_seconds / f.cpu_seconds);
        peer_over_ours_wall.push_back(p.seconds / o.seconds);
        ours_over_floor_wall.push_back(o.seconds / f.seconds);
    }
    if (!verdict.failed()) {
        using quorin::bench::median;
        using quorin::bench::min_median_max;
        auto line = [](const char* what, const Series& s) {
            std::printf("  %-28s wall ms %-24s cpu ms %-24s peak MB %s\n", what, min_median_max(s.wall).c_str(),
                        min_median_max(s.cpu).c_str(), min_median_max(s.peak).c_str());
        };
        line("import_parse_file", ours);
        line("openpyxl read-only", peer);
        line("zlib inflate (the floor)", floor);
        std::printf("  openpyxl / import:  cpu %sx, wall %sx\n", min_median_max(peer_over_ours_cpu, "%.2f").c_str(),
                    min_median_max(peer_over_ours_wall, "%.2f").c_str());
        std::printf("  import / inflate:   cpu %sx, wall %sx\n", min_median_max(ours_over_floor_cpu, "%.2f").c_str(),
                    min_median_max(ours_over_floor_wall, "%.2f").c_str());
        verdict.goal(median(peer_over_ours_cpu) >= 10, "import >= 10x openpyxl read-only (median cpu ratio)");
        verdict.goal(median(ours_over_floor_cpu) <= 8, "import <= 8x zlib inflate of the workbook (median cpu ratio)");
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return verdict.exit_code();
}
