// Peak memory of a table import in the program itself, from the file to the last byte of
// the answer the page receives: `quorin --serve` is started afresh for each case, asked for
// import_parse_file over loopback HTTP, and its VmHWM read before the call and after the
// answer has been read whole. Cases: 200 MB CSVs (one within the field cap, one past it)
// and an 11 KB xlsx whose one 8 MB shared string is shown by 256 cells (2 GB of text once
// unfolded). Each prints
//   <case>: <outcome>, answer <MB> MB, peak <MB> MB above start = <ratio>x the 256 MB cap, <s> s
// Run: build/bench/records/bench_import_memory
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "formats/xlsx_fixture.hpp"
#include "support/harness.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

constexpr double kCapMb = 256;

long peak_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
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

struct Program {
    pid_t pid = -1;
    int port = 0;
};

Program start(const fs::path& root) {
    fs::remove(root / "port");
    std::string appdata = "APPDATA=" + root.string();
    std::string token = "QUORIN_IPC_TOKEN=bench";
    std::string port_file = "QUORIN_PORT_FILE=" + (root / "port").string();
    std::string lan = "QUORIN_LAN_PORT=" + std::to_string(test::free_loopback_port());
    // Nothing else to do, and nothing to reach beyond this machine.
    std::string quiet = "QUORIN_SCHEDULER=off";
    std::string server = "QUORIN_SERVER_URL=http://127.0.0.1:9";
    std::string portal = "QUORIN_PORTAL_URL=http://127.0.0.1:9";
    Program p;
    std::fflush(stdout);
    p.pid = ::fork();
    if (p.pid == 0) {
        for (auto* e : {&appdata, &token, &port_file, &lan, &quiet, &server, &portal}) ::putenv(e->data());
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execl(QUORIN_BIN, QUORIN_BIN, "--serve", "--port", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string text;
    for (int i = 0; i < 3000 && text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        core::read_file(root / "port", text);
    }
    p.port = text.empty() ? 0 : std::stoi(text);
    return p;
}

// Sends one command and reads its whole answer; the answer's size, and its first bytes.
std::size_t call(int port, const std::string& body, std::string& start) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    std::string req = "POST /__mv/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nX-MV-Token: bench\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::size_t total = 0;
    static char buf[1 << 20];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        if (start.size() < 400) start.append(buf, std::min<std::size_t>(std::size_t(n), 400 - start.size()));
        total += std::size_t(n);
    }
    ::close(fd);
    return total;
}

void run_case(const char* name, const fs::path& root, const fs::path& file) {
    Program p = start(root);
    if (p.port <= 0) {
        std::printf("%s: the program did not start\n", name);
        return;
    }
    std::string warm;
    call(p.port, R"({"cmd":"region_get_all","args":{}})", warm);
    long before = peak_kb(p.pid);
    auto t0 = std::chrono::steady_clock::now();
    std::string start_of_answer;
    std::size_t size = call(p.port, core::to_json_text(json{{"cmd", "import_parse_file"}, {"args", {{"filePath", file.string()}}}}),
                            start_of_answer);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long after = peak_kb(p.pid);
    auto body = start_of_answer.find("\r\n\r\n");
    std::string outcome = body == std::string::npos ? "no answer" : start_of_answer.substr(body + 4, 90);
    double peak_mb = double(after - before) / 1024;
    std::printf("%s: %s..., answer %zu MB, peak %.0f MB above start = %.2fx the 256 MB cap, %.1f s\n", name,
                outcome.c_str(), size >> 20, peak_mb, peak_mb / kCapMb, secs);
    std::fflush(stdout);
    ::kill(p.pid, SIGTERM);
    ::waitpid(p.pid, nullptr, 0);
}

}  // namespace

int main() {
    fs::path dir = fs::temp_directory_path() / ("quorin-import-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    write_csv(dir / "big.csv", 200u << 20, false);
    write_csv(dir / "wide.csv", 200u << 20, true);
    write_amplifying_xlsx(dir / "unfolds.xlsx");
    std::printf("unfolds.xlsx is %ju bytes\n", std::uintmax_t(fs::file_size(dir / "unfolds.xlsx")));
    run_case("200 MB CSV, 4 fields a row", dir, dir / "big.csv");
    run_case("200 MB CSV, 5 short fields a row", dir, dir / "wide.csv");
    run_case("amplifying xlsx", dir, dir / "unfolds.xlsx");
    fs::remove_all(dir);
}
