// Peak memory of a table import, from the file to the reply text the page receives:
// 200 MB CSVs (one within the field cap, one past it), and a 11 KB xlsx whose one 8 MB shared string is shown by 256 cells
// (2 GB of text once unfolded). Each case runs in a child of its own and prints
//   <case>: <outcome>, peak <MB> MB (cap 256 MB, 4x = 1024 MB), <seconds> s
// Run: build/bench/records/bench_import_memory
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "formats/xlsx_fixture.hpp"
#include "platform/fakes.hpp"
#include "records/table_import.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

long peak_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// `wide`: five short fields a row (more fields than the cap allows); else four longer ones.
void write_csv(const fs::path& path, std::size_t bytes, bool wide) {
    std::ofstream out(path, std::ios::binary);
    std::string row;
    for (std::size_t written = 0, i = 0; written < bytes; ++i) {
        if (wide)
            row = "经销商" + std::to_string(i) + ",华东," + std::to_string(i % 997) + "," + std::to_string(i % 89) + ".5,备注\n";
        else
            row = "经销商名称" + std::to_string(i) + "号门店,华东区域销售一部," + std::to_string(i % 997) +
                  ",备注文字备注文字备注文字\n";
        out << row;
        written += row.size();
    }
}

void write_amplifying_xlsx(const fs::path& path) {
    std::string cells;
    for (int r = 1; r <= 256; ++r)
        cells += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>0</v></c></row>";
    test::write_xlsx(path, {{"S", cells}}, {"<t>" + std::string(8u << 20, 'a') + "</t>"});
}

void run_case(const char* name, const fs::path& path) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        long before = peak_kb();
        auto start = std::chrono::steady_clock::now();
        platform::FakeDialogs none;
        json reply = records::import_parse_file(none, path.string());
        std::string text = core::to_json_text(reply);  // what the dispatcher hands the door
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string outcome = reply.value("ok", false)
                                  ? "read " + std::to_string(reply["rows"].size()) + " rows"
                                  : "refused (" + reply.value("error", std::string()) + ")";
        std::printf("%s: %s, reply %zu MB, peak %ld MB above start (cap 256 MB, 4x = 1024 MB), %.2f s\n", name,
                    outcome.c_str(), text.size() >> 20, (peak_kb() - before) / 1024, secs);
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main() {
    fs::path dir = fs::temp_directory_path() / ("quorin-import-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    write_csv(dir / "big.csv", 200u << 20, false);
    write_csv(dir / "wide.csv", 200u << 20, true);
    write_amplifying_xlsx(dir / "unfolds.xlsx");
    std::printf("unfolds.xlsx is %ju bytes\n", std::uintmax_t(fs::file_size(dir / "unfolds.xlsx")));
    run_case("200 MB CSV, 4 fields a row", dir / "big.csv");
    run_case("200 MB CSV, 5 short fields a row", dir / "wide.csv");
    run_case("amplifying xlsx", dir / "unfolds.xlsx");
    fs::remove_all(dir);
}
