// The page commands of the sales data store.
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "sales/master_copy.hpp"
#include "sales/fetch_log.hpp"
#include "sales/invoice_reader.hpp"
#include "sales/kept_sums.hpp"
#include "sales/master_reader.hpp"
#include "sales/view_sums.hpp"

namespace quorin {

void register_sales_commands(core::Dispatcher& d, core::Services& services) {
    // A copy that is behind the store (a rewrite failed or was cut short), missing or
    // damaged is written again at start, off the window's thread.
    if (auto* setup = services.find<core::SetupHooks>()) {
        core::Db& db = services.db();
        // A store made before the views' sums were kept gets them once, before the copy is
        // looked at: a failure leaves it without them (the lines stay the views' truth) and
        // the next start tries again.
        setup->add(10, [&db] {
            auto conn = core::lock_db(db);
            if (!conn) return;
            try {
                sales::prepare_kept_sums(*conn);
            } catch (const core::DbError& e) {
                core::log_line("app", std::string("the views' kept sums were not built: ") + e.what());
            }
        });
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
