// A console reporter that also keeps each benchmark's "rows_per_s" counter, so that a
// program comparing two ways of doing the same work can print their ratio from one run.
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quorin::bench {

class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto it = run.counters.find("rows_per_s");
            if (it == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
            std::string name = run.benchmark_name();
            rates_[name.substr(0, name.find('/'))] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The rate of the benchmark with that function name, 0 when it did not run.
    double rate(const std::string& name) const {
        auto it = rates_.find(name);
        return it == rates_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace quorin::bench
