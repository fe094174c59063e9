// Which stored rows a view asks for: its months and its dealer.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::sales {

// A view's question to the store: only the rows of these months ("YYYY-MM", as the JSON
// text of a list) and of this register name (with the rows stored under its alias); an
// absent member asks for every row.
struct StoreQuery {
    std::optional<std::string> periods;  // JSON text of the list of months
    std::vector<std::string> months;     // the same months, each once, newest first
    std::optional<std::string> customer;
    // The stored spellings of the dealer's lines and bills, as the JSON text of a list:
    // every stored text that reads as its register name or its alias once trimmed (white
    // space and U+FEFF, core::trim_ws), so a question about one dealer counts the lines the
    // month views count for it. Set by resolve_customer; until then the name alone.
    std::optional<std::string> spellings;

    // Finds `spellings` in the store `conn` reads (inside the caller's read transaction).
    // Throws DbError.
    void resolve_customer(core::Connection& conn);

    // " WHERE ..." over the columns `period` and `customer` (parameters ?1 and ?2), or empty.
    std::string where() const;
    void bind(core::Stmt& st) const;
    // The same for one month of `months` at a time (?1 that month): read month by month,
    // newest first, an index on (period, ...) gives each month's rows in its own order
    // without sorting them all.
    std::string where_month() const;
    // Runs `select` (a statement up to its WHERE) over the asked rows and hands each
    // statement to `rows` to step: month by month, newest first, when months are asked.
    // With `order` (columns), the rows come newest month first and by `order` within a month.
    void read_each_month(core::Connection& conn, const std::string& select,
                         const std::function<void(core::Stmt&)>& rows, const std::string& order = {}) const;
    // ?2's value: the spellings, else the name alone.
    std::string spellings_or_name() const;
};

// The most months one question may name: a hundred years of them, more than any store holds.
// A list longer than that is no view's question and would keep a reader in its loop.
inline constexpr std::size_t kMaxAskedMonths = 1200;

// The page's `periods` (null, or a list of "YYYY-MM" texts, each a real month, at most
// kMaxAskedMonths of them) and `customer` (a name) as a query, or the Chinese text that
// says what is wrong with them.
std::variant<StoreQuery, std::string> parse_store_query(const std::optional<json>& periods,
                                                        const std::optional<std::string>& customer);

}  // namespace quorin::sales
