// The bounded JSON parse (every text from outside goes through it) against a plain
// nlohmann parse of the same text: 200,000 small objects in one array, as a plan of many
// dealers arrives. Run:
//   build/bench/core/bench_json_parse
// The bounded parse should stay within 1.5x of the plain one.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"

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

void BM_PlainParse(benchmark::State& state) {
    const auto& text = objects_text();
    for (auto _ : state) benchmark::DoNotOptimize(quorin::json::parse(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_BoundedParse(benchmark::State& state) {
    const auto& text = objects_text();
    for (auto _ : state) benchmark::DoNotOptimize(quorin::core::parse_json_bounded(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

}  // namespace

BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundedParse)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
