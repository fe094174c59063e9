// A quick command sent while `ai_status` runs (and waits for `node --version`) against
// the same command sent alone, through the dispatcher as the page calls them, with the
// machine's own `node`. Run:
//   build/bench/ai/bench_ai_status_pair [ROUNDS]
// The two take turns, ROUNDS times (15 by default), after a warm-up round; each measures
// from sending `ai_market` to its answer. Goal: sent beside the status it answers as fast as
// alone -- its median no more than 5 ms above -- and every status is answered.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "support/commands.hpp"
#include "support/harness.hpp"
#include "support/verdict.hpp"

using namespace quorin;
using namespace std::chrono_literals;

namespace {

std::future<bool> send(core::Dispatcher& d, const std::string& cmd) {
    auto answered = std::make_shared<std::promise<bool>>();
    auto future = answered->get_future();
    d.invoke(cmd, json::object(), std::make_shared<core::Reply>([answered](bool resolved, std::string text) {
                 const json reply = json::parse(text, nullptr, false);
                 answered->set_value(resolved && reply.is_object() && reply.value("ok", false));
             }));
    return future;
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = quorin::bench::read_rounds(argc, argv, 15, "bench_ai_status_pair [ROUNDS>=3]");
    if (!given) return 2;
    const int rounds = *given;
    test::CoreHarness h;
    register_ai_commands(*h.dispatcher, *h.services);
    auto quick = [&] { return send(*h.dispatcher, "ai_market").get(); };
    std::future<bool> status;
    std::vector<bench::Side> sides{
        {.name = "alone", .run = quick},
        {.name = "beside ai_status",
         .run = quick,
         .prepare = [&] { return (status = send(*h.dispatcher, "ai_status")).valid(); },
         .check = [&] { return status.get(); }},
    };
    bench::Verdict verdict;
    std::printf("ai_market alone and sent right after ai_status, %d rounds, taking turns; ms min / median / max\n",
                rounds);
    if (!bench::alternate(sides, rounds, verdict)) return verdict.exit_code();
    for (const auto& side : sides)
        std::printf("  %-17s %s ms\n", side.name.c_str(), bench::min_median_max(side.ms, "%.2f").c_str());
    verdict.goal(bench::median(sides[1].ms) <= bench::median(sides[0].ms) + 5,
                 "ai_market beside ai_status within 5 ms of alone (medians)");
    return verdict.exit_code();
}
