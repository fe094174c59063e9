#include "sales/row_store.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quorin::sales {

namespace {

using core::Connection;
using core::DbError;
using core::member;
using core::number_or_zero;
using core::Stmt;
using core::text_or_empty;

// Lookups are reset as soon as they are read: a statement left part way keeps the
// database open for reading, and a write that follows it outside a transaction could then
// no longer wait for another writer's lock but would fail busy at once.
std::optional<Stmt> try_prepare(Connection& conn, const char* sql) {
    try {
        return Stmt(conn, sql);
    } catch (const DbError&) {
        return std::nullopt;
    }
}

bool in_transaction(Connection& conn) { return sqlite3_get_autocommit(conn.raw()) == 0; }

// How one pass over the rows runs.
enum class Pass {
    OwnTransaction,     // inside the transaction this call opened
    CallerTransaction,  // inside a transaction the caller holds
    Autocommit,         // no surrounding transaction: every unit stands on its own
};

// What became of one unit run under a savepoint.
struct UnitResult {
    bool ok = false;           // the unit's work succeeded and is kept
    bool rolled_back = false;  // the unit failed and everything it wrote was undone
};

// Runs one unit (a row's write, an invoice group) under a savepoint, so that `work`
// returning false undoes everything the unit wrote. Without a savepoint (it could not be
// made) the unit's statements stand as they ran.
UnitResult in_savepoint(Connection& conn, const char* name, const std::function<bool()>& work) {
    const bool outer_tx = in_transaction(conn);
    UnitResult result;
    {
        std::optional<core::Savepoint> sp;
        try {
            sp.emplace(conn, name);
        } catch (const DbError&) {
        }
        result.ok = work();
        if (sp && result.ok) {
            try {
                sp->release();
            } catch (const DbError&) {
                // Outside a transaction RELEASE commits; when that fails the guard rolls
                // the unit back, so it did not happen.
                result.ok = false;
            }
        }
        result.rolled_back = sp.has_value() && !result.ok;
    }
    // A savepoint opened outside any transaction that could neither commit nor roll back
    // cleanly must not leave the shared connection inside a transaction.
    if (!outer_tx && in_transaction(conn)) sqlite3_exec(conn.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
}

// Runs `pass` inside one transaction; if it cannot begin, loses its transaction
// midway (`pass` answers nothing) or cannot commit, everything is rolled back and
// the rows are stored again one unit at a time.
json run_batched(Connection& conn, const std::function<std::optional<json>(Pass)>& pass) {
    if (in_transaction(conn)) {
        if (auto r = pass(Pass::CallerTransaction)) return *r;
        return *pass(Pass::Autocommit);
    }
    try {
        // The write lock is taken (waiting for another writer) when the transaction begins:
        // a deferred transaction that has read cannot wait for it later, and every write
        // of the call would fail busy at once and be dropped.
        core::Tx tx(conn, "BEGIN IMMEDIATE");
        if (auto r = pass(Pass::OwnTransaction)) {
            tx.commit();
            return *r;
        }
    } catch (const DbError&) {
    }
    // The transaction is gone, with nothing of this call kept: store unit by unit.
    return *pass(Pass::Autocommit);
}

// A transaction this call relies on was rolled back by the database (disk full, an
// I/O error, a ROLLBACK conflict rule): the units stored before are gone with it.
bool transaction_lost(Connection& conn, Pass pass) {
    return pass == Pass::OwnTransaction && !in_transaction(conn);
}

struct Registration {
    std::string name;
    bool registered = false;
};

// One pass over sales rows: its prepared statements and the steps made of them. A
// statement that could not be prepared makes its step find nothing, or fail the row.
class SalesRowWriter {
public:
    explicit SalesRowWriter(Connection& conn)
        : conn_(conn),
          alias_(try_prepare(conn,
                             "SELECT name FROM customers WHERE alias = ?1 AND alias IS NOT NULL AND alias != '' LIMIT 1")),
          count_(try_prepare(conn, "SELECT COUNT(*) FROM customers WHERE name = ?1")),
          find_(try_prepare(conn,
                            "SELECT id FROM sales WHERE period = ?1 AND customer = ?2 AND materialCode = ?3 LIMIT 1")),
          update_(try_prepare(
              conn,
              "UPDATE sales SET region=COALESCE(NULLIF(?1,''),region), owner=COALESCE(NULLIF(?2,''),owner), "
              "materialName=?3, qtyEA=?4, qtyGiftEA=?5, qtyNetWeight=?6, taxableRevenue=?7, tax=?8, netRevenue=?9, "
              "productSeries=COALESCE(NULLIF(?10,''),productSeries), "
              "productCategory=COALESCE(NULLIF(?11,''),productCategory), "
              "productSubcategory=COALESCE(NULLIF(?12,''),productSubcategory) WHERE id=?13")),
          insert_(try_prepare(
              conn,
              "INSERT INTO sales (period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA, "
              "qtyNetWeight, taxableRevenue, tax, netRevenue, productSeries, productCategory, productSubcategory) "
              "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)")) {}

    // The customer a portal name stands for (the one whose alias it is, else the name
    // itself) and whether that customer is registered. The register does not change during
    // the call, so each portal name is resolved once.
    const Registration& resolve(const std::string& customer) {
        auto it = resolved_.find(customer);
        if (it != resolved_.end()) return it->second;
        Registration r{customer, false};
        if (!customer.empty() && alias_) {
            try {
                alias_->reset();
                alias_->bind(1, customer);
                if (alias_->step())
                    if (auto n = alias_->opt_text(0); n && !n->empty()) r.name = *n;
            } catch (const DbError&) {
            }
            alias_->reset();
        }
        if (count_) {
            try {
                count_->reset();
                count_->bind(1, r.name);
                r.registered = count_->step() && count_->int64(0) >= 1;
            } catch (const DbError&) {
                r.registered = false;
            }
            count_->reset();
        }
        return resolved_.emplace(customer, std::move(r)).first->second;
    }

    // The id of the stored line of this period, customer and material, if there is one.
    std::optional<std::int64_t> stored_id(const std::string& period, const std::string& customer,
                                          const std::string& material_code) {
        std::optional<std::int64_t> id;
        if (!find_) return id;
        try {
            find_->reset();
            find_->bind(1, period).bind(2, customer).bind(3, material_code);
            if (find_->step()) id = find_->opt_int64(0);
        } catch (const DbError&) {
            id.reset();
        }
        find_->reset();
        return id;
    }

    // Writes `row` for `customer` under a savepoint: over the stored line `id`, or as a new
    // line without one.
    UnitResult write(const json& row, const std::string& customer, std::optional<std::int64_t> id) {
        const std::string period = text_or_empty(member(row, "period")), material_code = text_or_empty(member(row, "materialCode"));
        const std::string material_name = text_or_empty(member(row, "materialName"));
        const std::string region = text_or_empty(member(row, "region")), owner = text_or_empty(member(row, "owner"));
        const std::string series = text_or_empty(member(row, "productSeries")), category = text_or_empty(member(row, "productCategory")),
                          subcategory = text_or_empty(member(row, "productSubcategory"));
        const double qty = number_or_zero(member(row, "qtyEA")), gift = number_or_zero(member(row, "qtyGiftEA")),
                     weight = number_or_zero(member(row, "qtyNetWeight")), taxable = number_or_zero(member(row, "taxableRevenue")),
                     tax = number_or_zero(member(row, "tax")), net = number_or_zero(member(row, "netRevenue"));
        return in_savepoint(conn_, "sales_row", [&] {
            try {
                if (id) {
                    if (!update_) return false;
                    update_->reset();
                    update_->bind(1, region).bind(2, owner).bind(3, material_name).bind(4, qty).bind(5, gift);
                    update_->bind(6, weight).bind(7, taxable).bind(8, tax).bind(9, net).bind(10, series);
                    update_->bind(11, category).bind(12, subcategory).bind(13, *id);
                    update_->run();
                } else {
                    if (!insert_) return false;
                    insert_->reset();
                    insert_->bind(1, period).bind(2, region).bind(3, customer).bind(4, owner).bind(5, material_code);
                    insert_->bind(6, material_name).bind(7, qty).bind(8, gift).bind(9, weight).bind(10, taxable);
                    insert_->bind(11, tax).bind(12, net).bind(13, series).bind(14, category).bind(15, subcategory);
                    insert_->run();
                }
                return true;
            } catch (const DbError&) {
                return false;
            }
        });
    }

private:
    Connection& conn_;
    std::optional<Stmt> alias_, count_, find_, update_, insert_;
    std::map<std::string, Registration> resolved_;
};

}  // namespace

void ensure_sales_indexes(Connection& conn) {
    for (const char* sql : {"CREATE INDEX IF NOT EXISTS sales_identity ON sales (period, customer, materialCode)",
                            "CREATE INDEX IF NOT EXISTS sales_invoice_group ON sales_invoice (period, customer)"}) {
        try {
            conn.exec(sql);
        } catch (const DbError&) {
        }
    }
}

json import_sales_rows(Connection& conn, const std::vector<json>& rows, bool overwrite) {
    ensure_sales_indexes(conn);
    auto pass = [&](Pass mode) -> std::optional<json> {
        SalesRowWriter writer(conn);
        std::int64_t inserted = 0, updated = 0, skipped = 0;
        json blocked = json::array();
        std::map<std::string, bool> blocked_seen;

        for (const json& row : rows) {
            const std::string customer = text_or_empty(member(row, "customer"));
            if (customer.empty() && text_or_empty(member(row, "materialName")).empty()) continue;

            const Registration& reg = writer.resolve(customer);
            if (!reg.registered) {
                if (!reg.name.empty() && blocked_seen.emplace(reg.name, true).second) blocked.push_back(reg.name);
                continue;
            }
            auto stored_id = writer.stored_id(text_or_empty(member(row, "period")), reg.name, text_or_empty(member(row, "materialCode")));
            if (stored_id && !overwrite) {
                ++skipped;
                continue;
            }
            UnitResult written = writer.write(row, reg.name, stored_id);
            if (transaction_lost(conn, mode)) return std::nullopt;
            if (!written.ok) continue;
            if (stored_id) ++updated;
            else ++inserted;
        }

        return json{{"inserted", inserted},
                    {"updated", updated},
                    {"skipped", skipped},
                    {"total", static_cast<std::int64_t>(rows.size())},
                    {"blockedCount", static_cast<std::int64_t>(blocked.size())},
                    {"blocked", std::move(blocked)}};
    };
    return run_batched(conn, pass);
}

json import_invoice_rows(Connection& conn, const std::vector<json>& rows, bool overwrite) {
    ensure_sales_indexes(conn);
    // Groups in order of first appearance; rows keep their input order inside a group.
    std::vector<std::pair<std::string, std::string>> keys;
    std::map<std::pair<std::string, std::string>, std::vector<const json*>> groups;
    for (const json& row : rows) {
        auto key = std::make_pair(text_or_empty(member(row, "period")), text_or_empty(member(row, "customer")));
        auto [it, fresh] = groups.try_emplace(key);
        if (fresh) keys.push_back(key);
        it->second.push_back(&row);
    }

    auto pass = [&](Pass mode) -> std::optional<json> {
        auto count = try_prepare(conn, "SELECT COUNT(*) FROM sales_invoice WHERE period = ?1 AND customer = ?2");
        auto insert = try_prepare(
            conn,
            "INSERT INTO sales_invoice (period, billDate, region, customer, invoiceNos, materialCode, materialName, "
            "qtyEA, totalAmount, receivable) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
        std::int64_t inserted = 0, skipped = 0;

        for (const auto& key : keys) {
            // Named, not bound: the lambdas below use them, which older clang cannot do with bindings.
            const std::string& period = key.first;
            const std::string& customer = key.second;
            const auto& group = groups.at(key);

            std::int64_t stored = 0;
            if (count) {
                try {
                    count->reset();
                    count->bind(1, period).bind(2, customer);
                    if (count->step()) stored = count->int64(0);
                } catch (const DbError&) {
                    stored = 0;  // taken as no stored lines
                }
                count->reset();
            }
            if (stored >= 1 && !overwrite) {
                skipped += static_cast<std::int64_t>(group.size());
                continue;
            }

            std::int64_t group_inserted = 0;
            UnitResult group_result = in_savepoint(conn, "invoice_group", [&] {
                if (stored >= 1) {
                    try {
                        Stmt del(conn, "DELETE FROM sales_invoice WHERE period = ?1 AND customer = ?2");
                        del.bind(1, period).bind(2, customer);
                        del.run();
                    } catch (const DbError&) {
                        // The new lines still go in beside the old ones.
                    }
                }
                for (const json* row : group) {
                    try {
                        if (!insert) return false;
                        insert->reset();
                        insert->bind(1, period).bind(2, text_or_empty(member(*row, "billDate")));
                        insert->bind(3, text_or_empty(member(*row, "region")));
                        insert->bind(4, customer).bind(5, text_or_empty(member(*row, "invoiceNos")));
                        insert->bind(6, text_or_empty(member(*row, "materialCode"))).bind(7, text_or_empty(member(*row, "materialName")));
                        insert->bind(8, number_or_zero(member(*row, "qtyEA")));
                        insert->bind(9, number_or_zero(member(*row, "totalAmount")));
                        insert->bind(10, number_or_zero(member(*row, "receivable")));
                        insert->run();
                        ++group_inserted;
                    } catch (const DbError&) {
                        // Half a group would replace the stored lines with fewer than the
                        // report holds: the whole group is rolled back instead.
                        return false;
                    }
                }
                return true;
            });
            if (transaction_lost(conn, mode)) return std::nullopt;
            // Without a savepoint the lines inserted before a failure stay, and count.
            if (!group_result.rolled_back) inserted += group_inserted;
        }
        return json{{"inserted", inserted}, {"skipped", skipped}};
    };
    return run_batched(conn, pass);
}

}  // namespace quorin::sales
