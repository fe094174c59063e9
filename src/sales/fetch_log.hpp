// The fetch log: the outcome of the latest attempt per period, customer and kind of report.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::sales {

// One fetch-log entry: the outcome of the latest attempt for a period, customer and kind.
struct FetchEntry {
    std::string period;
    std::string customer;  // the register name the dealer has when the entry is written
    std::string account;   // the portal account that read it: whose reading the entry records
    std::string kind;      // "sale" or "invoice"
    bool has_data = false;
    std::string status;      // "fail", or empty: "ok" when has_data, else "no_data"
    std::string reason = "";      // why a "fail" entry failed
    std::string written_at = "";  // the portal's time with its offset (core::stored_time_now); empty: now
};

// Replaces the account's entry of (period, customer, kind) with a new one in one step (the
// old entry stays when the new one cannot be written), so a repeated recording comes last
// in id order. Entries of the name for an account that no register row of that name holds
// now go with it; another account registered under the same name (an older folder may
// hold two) keeps its own. `reason` is stored in the `reason` column (NULL when empty), `account` and the
// time in `account` and `written_at`: a crawl judges by them whether an account read a
// period after the period ended. A log table that lacks the newer columns (they could not
// be added) gets the entry without them. Does nothing when `period` or `customer` is
// empty. Answers the user's text of the database's error (core::db_failure_text) when the
// entry could not be written, empty
// when it was. `conn` is the Db connection, locked by the caller.
std::string record_fetch_log(core::Connection& conn, const FetchEntry& entry);

// The "fail" entries that could not be written since the program started (the disk full,
// the mark of mark_reads_unstored unwritten too), of `kind`: the entry of an earlier read
// may still say the month was read, and the program's next crawl is to ask it all the same.
// An entry of the same month, name and account written later takes it off. Only those of
// the database `conn` has open, kept with it (core::DatabaseState): the Db connection and
// its readers see the same.
std::vector<FetchEntry> unwritten_failures(core::Connection& conn, const std::string& kind);

// The reason a month's entry carries from just before a new read of it is stored until the
// read's own entry replaces it: seen only when neither could be written (a full disk) or
// the program ended between.
inline constexpr const char* kUnstoredReadText = "新读取的数据未能存入本地数据，下次抓取时重新读取";

// Marks the account's "ok" and "no_data" entries of `periods` (kind, under the name
// `customer`) "fail" with kUnstoredReadText, in one statement, before a new read of them is
// stored: should the store and the "fail" entry that would name its failure both go
// unwritten, the month still counts as not read, and the next crawl asks it again. Answers
// the user's text of the database's error, empty when marked. A log table without the
// account column is left alone. `conn` is the Db connection, locked by the caller.
std::string mark_reads_unstored(core::Connection& conn, const std::string& customer, const std::string& account,
                                const std::string& kind, const std::vector<std::string>& periods);

// Page command: what a view needs of the log, never the log itself (it grows with every
// dealer, month, kind and account ever read). `need` is
//  - "any": whether any read was logged at all — data: true or false;
//  - "months": the months the log names for `kind` ("sale" when absent) — data: the
//    distinct "YYYY-MM" texts, oldest first;
//  - "failed": for `months` (a list of "YYYY-MM"), the dealers whose latest entry of `kind`
//    in a month is a failure — data: [{period, customer, reason}], month by month (oldest
//    first) and, within a month, in the order the dealers first appear in the log that
//    month; reason "" when the entry gave none.
// Each is answered through the log's (kind, month, dealer) index, so a reply's size and
// cost follow what is asked. A refusal says in Chinese what is wrong with the question.
json db_get_fetch_log(core::Db& db, const std::string& need, const std::optional<std::string>& kind,
                      const std::optional<json>& months);

}  // namespace quorin::sales
