// The month views' sums kept by the store beside the lines: for each month and dealer (as
// the lines store them) and each region, series and category a line is grouped by (the
// dictionary applied, as the views apply it), the sums of the line figures the views show.
// The lines are the truth; every write of lines brings the kept sums of what it changed
// back to the lines' own sums in the same transaction, so a view can read a dealer's
// month as a few rows instead of its lines.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"
#include "sales/line_groups.hpp"

namespace quorin::sales {

// The kept sums of one store, for one write: whether the store keeps them (a store made
// before them holds none until they are built whole), and the dictionary they are grouped
// by, read once. Every member throws DbError; a caller runs it inside the savepoint or
// transaction of the write it follows, so a failure undoes the write with it.
class KeptSums {
public:
    explicit KeptSums(core::Connection& conn);
    ~KeptSums();
    KeptSums(const KeptSums&) = delete;
    KeptSums& operator=(const KeptSums&) = delete;

    // Whether the store keeps the sums: false until they were built whole.
    bool kept() const { return kept_; }

    // The lines of one month of one dealer changed (replaced by a crawl): their sums again.
    void refresh_month(std::string_view period, std::string_view customer);
    // The lines of these dealers changed (a rename, regions filled): their sums again.
    void refresh_dealers(const std::vector<std::string>& customers);

private:
    // The dictionary and the statements, made at the first refresh and kept for the next:
    // a crawl refreshes a month of every dealer it stores.
    struct Writing;
    Writing& writing();

    core::Connection& conn_;
    bool kept_ = false;
    std::unique_ptr<Writing> writing_;
};

// How far a whole rebuild is: lines read of all; answering false stops it.
using KeptSumsProgress = std::function<bool(std::int64_t done, std::int64_t total)>;

enum class KeptSumsOutcome { Built, AlreadyKept, Stopped };

// Builds the kept sums wholly from the lines (the dictionary read now) and marks the store
// as keeping them, inside one savepoint: a stop asked through `progress`, or a failure,
// leaves the store as it was (without kept sums, when it had none). Throws DbError.
KeptSumsOutcome rebuild_kept_sums(core::Connection& conn, const KeptSumsProgress& progress = {});

// Whether the store keeps the sums, by the rules of this version.
bool keeps_sums(core::Connection& conn);
// Roughly the bytes a whole build of the kept sums writes into the file.
std::uint64_t kept_sums_bytes_estimate(core::Connection& conn);

// A store that keeps no sums yet (or kept them by other rules) gets them, once; one that
// keeps them is left alone. As rebuild_kept_sums otherwise.
KeptSumsOutcome prepare_kept_sums(core::Connection& conn, const KeptSumsProgress& progress = {});

// The dictionary changed: a store that keeps the sums has them rebuilt wholly. Throws DbError.
void dictionary_changed(core::Connection& conn);

// A month view's sums read from the kept sums: `periods` and `customer` as sales_view_sums
// takes them, `by` a list of "series", "ownSeries" and "region" (no materials: the kept
// sums hold none). Answers {"ok": true, "customers", "periods", "data"} with the rows,
// figures and order sales_view_sums gives for the same question; a store that keeps no
// sums yet is told so in Chinese.
core::JsonText kept_view_sums(core::Db& db, const std::optional<json>& periods, const std::optional<std::string>& customer,
                              const std::optional<json>& by);

}  // namespace quorin::sales
