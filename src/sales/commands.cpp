// The page commands of the sales data store.
#include "core/dispatcher.hpp"
#include "sales/fetch_log.hpp"
#include "sales/master_reader.hpp"

namespace quorin {

void register_sales_commands(core::Dispatcher& d, core::Services&) {
    d.sync("db_get_fetch_log", sales::db_get_fetch_log);
    d.sync("db_get_invoice_sales", sales::db_get_invoice_sales);
    d.sync("sales_read_master", sales::sales_read_master);
}

}  // namespace quorin
