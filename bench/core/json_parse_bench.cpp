// The bounded JSON parse (every text from outside goes through it) against a plain
// nlohmann parse of the same text: 200,000 small objects in one array, as a plan of many
// dealers arrives. Run:
//   build/bench/core/bench_json_parse [ROUNDS]
// The two take turns, ROUNDS times (10 by default), after a warm-up round; both must give
// the same value. The bounded parse must stay within 1.5x of the plain one (median round),
// or the run fails.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/verdict.hpp"

namespace {

const std::string& objects_text() {
    static const std::string text = [] {
        std::string t = "[";
        for (int i = 0; i < 200000; ++i) {
            if (i) t += ',';
            t += R"({"dealer":"经销商)" + std::to_string(i) + R"(","qty":)" + std::to_string(i % 97) +
                 R"(,"price":12.5,"items":[1,2,3],"note":null})";
        }
        return t + "]";
    }();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = quorin::bench::read_rounds(argc, argv, 10, "bench_json_parse [ROUNDS>=3]");
    if (!given) return 2;
    const int rounds = *given;
    const std::string& text = objects_text();
    quorin::json plain, bounded;
    std::vector<quorin::bench::Side> sides{
        {.name = "plain parse",
         .run = [&] {
             plain = quorin::json::parse(text, nullptr, false);
             return !plain.is_discarded();
         }},
        {.name = "bounded parse",
         .run =
             [&] {
                 auto v = quorin::core::parse_json_bounded(text);
                 if (v) bounded = std::move(*v);
                 return v.has_value();
             },
         // The same value, or the two did different work.
         .check = [&] { return bounded == plain; }},
    };
    quorin::bench::Verdict verdict;
    std::printf("%.1f MB of JSON, %d rounds, the two taking turns; ms min / median / max\n", text.size() / 1048576.0,
                rounds);
    if (!quorin::bench::alternate(sides, rounds, verdict)) return verdict.exit_code();
    std::vector<double> ratio;
    for (std::size_t i = 0; i < sides[0].ms.size(); ++i) ratio.push_back(sides[1].ms[i] / sides[0].ms[i]);
    for (const auto& side : sides)
        std::printf("  %-14s %s ms (%.0f MB/s median)\n", side.name.c_str(), quorin::bench::min_median_max(side.ms).c_str(),
                    text.size() / 1048576.0 / quorin::bench::median(side.ms) * 1000);
    std::printf("bounded / plain per round: %sx\n", quorin::bench::min_median_max(ratio, "%.2f").c_str());
    verdict.goal(quorin::bench::median(ratio) <= 1.5, "bounded parse within 1.5x of the plain one (median round)");
    return verdict.exit_code();
}
