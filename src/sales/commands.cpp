// The page commands of the sales data store.
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/preparation.hpp"
#include "sales/master_copy.hpp"
#include "sales/fetch_log.hpp"
#include "sales/invoice_reader.hpp"
#include "sales/kept_sums.hpp"
#include "sales/master_reader.hpp"
#include "sales/view_sums.hpp"

namespace quorin {

void register_sales_commands(core::Dispatcher& d, core::Services& services) {
    // A store made before the views' sums were kept gets them once, as a step of the store's
    // preparation after an update: after the door opens, with its progress shown, and rolled
    // back by a stop (the next start does it again).
    if (auto* preparation = services.find<core::StorePreparation>()) {
        preparation->add_task(core::PreparationTask{
            "整理各月汇总",
            [](core::Connection& conn) { return !sales::keeps_sums(conn); },
            [](core::Connection& conn) { return sales::kept_sums_bytes_estimate(conn); },
            [](core::Connection& conn, const std::function<bool(double)>& going) {
                return sales::prepare_kept_sums(conn, [&going](std::int64_t done, std::int64_t total) {
                           return going(total > 0 ? double(done) / double(total) : 0.0);
                       }) != sales::KeptSumsOutcome::Stopped;
            }});
    }
    // A copy that is behind the store (a rewrite failed or was cut short), missing or
    // damaged is written again at start, off the window's thread.
    if (auto* setup = core::hooks_needing_store(services)) {
        core::Db& db = services.db();
        setup->add(20, [&db] {
            auto conn = core::lock_db(db);
            if (conn) sales::mend_master_copy(*conn);
        });
    }
    if (auto* stop = services.find<core::StopHooks>()) {
        core::Db& db = services.db();
        stop->add(20, [&db] { sales::stop_master_rewrites(*db.state()); });
    }
    // The views' reads: on a reader of their own, beside the other commands.
    d.read("db_get_fetch_log", sales::db_get_fetch_log);
    d.read("db_get_invoice_sales", sales::db_get_invoice_sales);
    d.read("sales_read_master", sales::sales_read_master);
    d.read("sales_view_sums", sales::sales_view_sums);
}

}  // namespace quorin
