// Peak memory of a table import in the program itself, from the file to the last byte of
// the answer the page receives: `quorin --serve` is started afresh for each case, asked for
// import_parse_file over loopback HTTP, and its VmHWM read before the call and after the
// answer has been read whole. Cases: 200 MB CSVs (one within the field cap, one past it)
// and an 11 KB xlsx whose one 8 MB shared string is shown by 256 cells (2 GB of text once
// unfolded). Each prints
//   <case>: <outcome>, answer <MB> MB, peak <MB> MB above start = <ratio>x the 256 MB cap, <s> s
// The answer must be whole (status 200, a Content-Length the body fills) and the one each
// case expects: every row of the CSV within the cap, the cap's refusal for the other two.
// A program that does not start, another answer or a peak of twice the cap or more fails
// the run. Run: build/bench/records/bench_import_memory
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "formats/xlsx_fixture.hpp"
#include "support/harness.hpp"
#include "support/loopback.hpp"
#include "support/memory.hpp"
#include "support/served_program.hpp"
#include "support/verdict.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

constexpr double kCapMb = 256;

// `wide`: five short fields a row (more fields than the cap allows); else four longer ones.
// Answers the number of rows written.
std::size_t write_csv(const fs::path& path, std::size_t bytes, bool wide) {
    std::ofstream out(path, std::ios::binary);
    std::string row;
    std::size_t rows = 0;
    for (std::size_t written = 0, i = 0; written < bytes; ++i) {
        if (wide)
            row = "经销商" + std::to_string(i) + ",华东," + std::to_string(i % 997) + "," + std::to_string(i % 89) + ".5,备注\n";
        else
            row = "经销商名称" + std::to_string(i) + "号门店,华东区域销售一部," + std::to_string(i % 997) +
                  ",备注文字备注文字备注文字\n";
        out << row;
        written += row.size();
        rows = i + 1;
    }
    return rows;
}

void write_amplifying_xlsx(const fs::path& path) {
    std::string cells;
    for (int r = 1; r <= 256; ++r)
        cells += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>0</v></c></row>";
    test::write_xlsx(path, {{"S", cells}}, {"<t>" + std::string(8u << 20, 'a') + "</t>"});
}

// One answer read whole: its size, its head, the first and last bytes of its body, and how
// many times "],[" (between two rows of the import's answer) occurs in the body.
struct Answer {
    std::size_t bytes = 0;
    std::string head, start, end;
    std::size_t row_breaks = 0;
    // Status 200 and a Content-Length that the body fills exactly.
    bool whole() const {
        auto at = head.find("\r\nContent-Length: ");
        if (!head.starts_with("HTTP/1.1 200 ") || at == std::string::npos) return false;
        return std::strtoull(head.c_str() + at + 18, nullptr, 10) == bytes - head.size();
    }
};

// Sends one command and reads its whole answer.
Answer call(int port, const std::string& body) {
    Answer answer;
    int fd = bench::connect_loopback(port);
    if (fd < 0) return answer;
    std::string req = "POST /__mv/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-MV-Token: " +
                      bench::kDoorToken + "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    static char buf[1 << 20];
    std::string window;  // the last bytes seen, so a "],[" across two reads is counted
    std::string first;   // the body's first bytes, when they came with the head
    bool in_body = false;
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        answer.bytes += std::size_t(n);
        std::string_view chunk(buf, std::size_t(n));
        if (!in_body) {
            answer.head.append(chunk);
            auto end = answer.head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            first = answer.head.substr(end + 4);
            answer.head.resize(end + 4);
            chunk = first;
            in_body = true;
        }
        if (answer.start.size() < 400) answer.start.append(chunk.substr(0, 400 - answer.start.size()));
        window.append(chunk);
        for (auto at = window.find("],["); at != std::string::npos; at = window.find("],[", at + 3)) ++answer.row_breaks;
        window.erase(0, window.size() > 2 ? window.size() - 2 : 0);
        answer.end.append(chunk);
        if (answer.end.size() > 400) answer.end.erase(0, answer.end.size() - 400);
    }
    ::close(fd);
    return answer;
}

// What a case must be answered: `rows` rows, or (rows < 0) a refusal containing `refusal`.
struct Expected {
    long rows = -1;
    std::string refusal;
};

void run_case(const char* name, const fs::path& root, const fs::path& file, const Expected& expected,
              bench::Verdict& verdict) {
    bench::ServedProgram p = bench::start_served(QUORIN_BIN, root, test::free_loopback_port());
    if (p.port <= 0) {
        verdict.fail("%s: the program did not start", name);
        bench::stop_served(p);
        return;
    }
    call(p.port, R"({"cmd":"region_get_all","args":{}})");
    long before = bench::peak_kb(p.pid);
    auto t0 = std::chrono::steady_clock::now();
    Answer answer =
        call(p.port, core::to_json_text(json{{"cmd", "import_parse_file"}, {"args", {{"filePath", file.string()}}}}));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long after = bench::peak_kb(p.pid);
    bench::stop_served(p);
    double peak_mb = double(after - before) / 1024;
    std::printf("%s: %.90s..., answer %zu MB, peak %.0f MB above start = %.2fx the 256 MB cap, %.1f s\n", name,
                answer.start.c_str(), answer.bytes >> 20, peak_mb, peak_mb / kCapMb, secs);
    std::fflush(stdout);
    bool as_expected = false;
    if (expected.rows >= 0) {
        // {"r":{"fileName":...,"ok":true,"rows":[[...],...,[...]]}}: every row, the last one closed.
        as_expected = answer.start.starts_with("{\"r\":{\"fileName\":") &&
                      answer.start.find("\"ok\":true,\"rows\":[[") != std::string::npos && answer.end.ends_with("]]}}") &&
                      long(answer.row_breaks) + 1 == expected.rows;
    } else {
        as_expected = answer.start.starts_with("{\"r\":{\"error\":") &&
                      answer.start.find(expected.refusal) != std::string::npos &&
                      answer.end.ends_with("\"ok\":false}}");
    }
    if (!answer.whole() || !as_expected) {
        verdict.fail("%s: the answer was not whole or not the one expected (%zu row breaks, %s)", name,
                     answer.row_breaks, expected.rows >= 0 ? ("expected " + std::to_string(expected.rows) + " rows").c_str()
                                                           : expected.refusal.c_str());
        return;
    }
    verdict.goal(peak_mb < 2 * kCapMb, std::string(name) + ": peak under twice the 256 MB cap");
}

}  // namespace

int main(int argc, char** argv) {
    // No flags: anything given is refused with the usage line, never measured.
    if (!quorin::bench::read_count_flags(argc, argv, {}, "bench_import_memory")) return 2;
    fs::path dir = fs::temp_directory_path() / ("quorin-import-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::size_t big_rows = write_csv(dir / "big.csv", 200u << 20, false);
    write_csv(dir / "wide.csv", 200u << 20, true);
    write_amplifying_xlsx(dir / "unfolds.xlsx");
    std::printf("unfolds.xlsx is %ju bytes\n", std::uintmax_t(fs::file_size(dir / "unfolds.xlsx")));
    bench::Verdict verdict;
    run_case("200 MB CSV, 4 fields a row", dir, dir / "big.csv", {long(big_rows), ""}, verdict);
    run_case("200 MB CSV, 5 short fields a row", dir, dir / "wide.csv", {-1, "个字段上限"}, verdict);
    run_case("amplifying xlsx", dir, dir / "unfolds.xlsx", {-1, "表格文本超过"}, verdict);
    fs::remove_all(dir);
    return verdict.exit_code();
}
