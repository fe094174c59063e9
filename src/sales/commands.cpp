// The page commands of the sales data store.
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "sales/master_copy.hpp"
#include "sales/fetch_log.hpp"
#include "sales/invoice_reader.hpp"
#include "sales/master_reader.hpp"
#include "sales/view_sums.hpp"

namespace quorin {

void register_sales_commands(core::Dispatcher& d, core::Services& services) {
    // A copy that is behind the store (a rewrite failed or was cut short), missing or
    // damaged is written again at start, off the window's thread.
    if (auto* setup = core::hooks_needing_store(services)) {
        core::Db& db = services.db();
        setup->add(20, [&db] {
            auto conn = core::lock_db(db);
            if (conn) sales::mend_master_copy(*conn);
        });
    }
    if (auto* stop = services.find<core::StopHooks>()) stop->add(20, [] { sales::wait_master_idle(); });
    d.sync("db_get_fetch_log", sales::db_get_fetch_log);
    // The views' reads: on a reader of their own, beside the other commands.
    d.read("db_get_invoice_sales", sales::db_get_invoice_sales);
    d.read("sales_read_master", sales::sales_read_master);
    d.read("sales_view_sums", sales::sales_view_sums);
}

}  // namespace quorin
