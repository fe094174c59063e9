// The customer register (`customers`): the whole list, single-row writes, the bulk
// import of rows the credentials view parsed from a table, and the batch the phone's
// credentials are written with. Every write of the table is here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "core/json.hpp"

namespace quorin::records {

// The statuses a register row may carry: the three the user chooses from, and the one a
// dealer added by hand starts with.
inline constexpr std::string_view kKnownStatuses[] = {"正常", "冻结", "停用", "跟进中"};
bool is_known_status(std::string_view status);
// Why a status is none of kKnownStatuses, in the user's words.
inline constexpr const char* kUnknownStatus = "状态应为正常、冻结、停用或跟进中";

json db_get_all(core::Db& db);
json db_add(core::Db& db, const json& payload);
// A changed `name` takes the customer's history along (rename.hpp) in the same
// transaction, and the sales master workbook is rewritten.
core::Outcome db_update(core::Db& db, const json& payload);
json db_delete(core::Db& db, const json& payload);
core::Outcome db_bulk_import(core::Db& db, const json& payload);

// A customer a batch adds, with the values stored as given (owner, orders, kg and amt
// stay NULL). `stamped`: changed again after being added, so it carries a change time as
// a changed customer does.
struct CustomerAdd {
    // Defaults on every member, so a caller names only the columns it has.
    std::string name{}, alias{}, district{}, account{}, credential{}, brand{}, status{}, contact_name{}, contact_info{};
    double balance = 0;
    bool stamped = false;
};

// A change to a stored customer: only the columns given are set, and the change time
// always is.
struct CustomerChange {
    std::int64_t id = 0;
    std::optional<std::string> name{}, alias{}, district{}, credential{}, brand{}, status{};
    std::optional<std::string> account{};  // given to a customer that had none
};

// Many adds and changes written at once (planned and checked by the caller, identity.hpp) on a connection of the caller's own (not the
// shared handle). Staging copies them into temporary tables of that connection, in
// memory, which takes no lock on the database file; apply() writes them all with two
// statements inside the caller's write transaction, so another writer waits only for
// the writing itself, never for the preparing. Adds get ids in the order they were
// staged; one change per customer, one batch per connection at a time.
class CustomerBatch {
public:
    explicit CustomerBatch(core::Connection& conn);  // throws core::DbError
    CustomerBatch(const CustomerBatch&) = delete;
    CustomerBatch& operator=(const CustomerBatch&) = delete;
    ~CustomerBatch();

    // Staging; throw core::DbError. The caller may wrap them in one transaction, which
    // then touches the temporary tables alone.
    void add(const CustomerAdd& customer);
    void change(const CustomerChange& change);
    void clear();  // forgets everything staged

    // Writes what is staged: changes first, then adds, then carries each renamed
    // customer's history to its new name (rename.hpp). Answers whether a history moved
    // (the sales master workbook is then to be rewritten once the caller committed).
    // Throws core::DbError with the database's message; the caller's transaction then
    // undoes all of it.
    bool apply();

private:
    core::Connection& conn_;
    std::optional<core::Stmt> add_, change_;  // prepared once the tables exist
    std::int64_t next_seq_ = 0;
};

}  // namespace quorin::records
