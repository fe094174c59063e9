// The page benchmark's store and floor, for bench/page/views.mjs:
//   bench_page_store --dealers N         makes (or finds) the store of N dealers x 36 months x
//                                        120 sales lines and 120 invoice rows a month read, as
//                                        a year of crawling leaves it (bench/support/
//                                        dealer_store.hpp), in a data folder of its own and
//                                        prints {"root", "db", "latest"}
//   bench_page_store --floor DATABASE    then, for each line of standard input (the commands
//                                        a view's opening asked, as JSON), asks SQLite alone
//                                        the same and prints {"ms", "rows", "bytes", "skipped"}
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "floor.hpp"
#include "support/dealer_store.hpp"

using namespace quorin;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const std::string usage = "usage: bench_page_store --dealers N | --floor DATABASE";
    if (argc != 3) {
        std::fprintf(stderr, "%s\n", usage.c_str());
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "--dealers") {
        const int dealers = std::atoi(argv[2]);
        if (dealers < 10) {
            std::fprintf(stderr, "--dealers: at least 10\n%s\n", usage.c_str());
            return 2;
        }
        const fs::path root = fs::temp_directory_path() / ("quorin-page-bench-" + std::to_string(dealers));
        ::setenv("APPDATA", root.c_str(), 1);
        const std::string today = core::portal_today(core::clock());
        const int last_month = std::atoi(today.substr(0, 4).c_str()) * 12 + std::atoi(today.substr(5, 2).c_str()) - 1;
        if (!bench::ensure_dealer_store(QUORIN_BIN, root, dealers, 36, last_month, true)) {
            std::fprintf(stderr, "FAILED: the program did not start on %s\n", root.c_str());
            return 1;
        }
        std::cout << json{{"root", root.string()}, {"db", core::db_path().string()}, {"latest", bench::month_text(last_month)}}.dump()
                  << std::endl;
        return 0;
    }
    if (mode != "--floor") {
        std::fprintf(stderr, "%s\n", usage.c_str());
        return 2;
    }
    auto conn = core::Connection::open(std::string(argv[2]));
    std::string line;
    while (std::getline(std::cin, line)) {
        auto asks = core::parse_json_bounded(line);
        if (!asks || !asks->is_array()) {
            std::fprintf(stderr, "not a list of asks: %.200s\n", line.c_str());
            return 1;
        }
        std::cout << bench::floor_json(bench::run_floor(conn, *asks)).dump() << std::endl;
    }
    return 0;
}
