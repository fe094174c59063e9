// A year of a dozen customers on the fake portal, for trying the program locally and for
// the end-to-end browser journey (quorin-fakes --trial). Generated from a fixed seed, so
// the same day always gives the same figures.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace quorin::fakes {

struct PortalState;

struct TrialDay {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;    // the last day with deliveries in the current month
};

// The accounts as the trial hands them out: the password the customer gave (for one
// customer it is no longer the portal's) and the region the customer belongs to.
struct TrialCustomer {
    std::string account;
    std::string password;          // as listed for the user
    std::string current_password;  // the portal's, when it differs from `password`
    std::string name;
    std::string region;
};

const std::vector<TrialCustomer>& trial_customers();
// "YYYY-MM" of the month the trial portal fails for every account (sales and invoices).
std::string trial_failing_period(const TrialDay& today);
// Replaces the portal's accounts with the trial's: the twelve months before `today` and
// the month of `today` up to its day, and the failing month scripted as server errors.
void load_trial(PortalState& portal, const TrialDay& today);
// Brings a loaded trial's lines up to `today`: the month its lines reached regenerated to
// `today` (whole once it has ended) and every month begun since; earlier months are left
// as they are. Nothing without a trial or when `today` is not later. The caller holds the
// portal's mutex.
void grow_trial(PortalState& portal, const TrialDay& today);
// "YYYY-MM-DD" read as a day; nothing for any other text.
std::optional<TrialDay> trial_day_of(const std::string& date);

}  // namespace quorin::fakes
