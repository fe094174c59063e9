/*
 * Looks months up in the fetched set by their period_label text, so an entry spelled any other way
 * never matches; the list functions run the single-month tests on each requested month.
 */
#include "sales/periods.hpp"

namespace quorin::sales {

bool period_not_fetched(const PeriodSet& fetched, const YearMonth& period) {
    return fetched.count(period_label(period)) == 0;
}

bool period_already_fetched(bool force, const PeriodSet& fetched, const YearMonth& period) {
    if (force) return false;
    return fetched.count(period_label(period)) != 0;
}

// Takes no force flag: under force, a month in the set is in neither this list nor
// fetched_period_labels.
std::vector<YearMonth> unfetched_period_labels(const std::vector<YearMonth>& periods, const PeriodSet& fetched) {
    std::vector<YearMonth> out;
    for (const auto& p : periods)
        if (period_not_fetched(fetched, p)) out.push_back(p);
    return out;
}

std::vector<std::string> fetched_period_labels(const std::vector<YearMonth>& periods, bool force,
                                               const PeriodSet& fetched) {
    std::vector<std::string> out;
    for (const auto& p : periods)
        if (period_already_fetched(force, fetched, p)) out.push_back(period_label(p));
    return out;
}

// Ascending string order, without duplicates, because PeriodSet is a std::set.
std::vector<std::string> set_to_list(const PeriodSet& set) { return {set.begin(), set.end()}; }

}  // namespace quorin::sales
