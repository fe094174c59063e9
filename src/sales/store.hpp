// Everything a crawl run takes from the sales data store, in the order a run uses it.
// Every function that takes a connection expects the Db connection, locked by the caller
// (lock_db) for the whole call; none of them takes a lock of its own or throws.
//
//   load_crawl_accounts(conn)                    the accounts to crawl      accounts.hpp
//   parse_month_specs(request["months"])         the requested months       periods.hpp
//   load_periods_read(conn, kind, current, now)  what each account has read periods_read.hpp
//   load_fetched_periods(conn)                   periods every account read fetch_status.hpp
//   unfetched_period_labels / fetched_period_labels / period_labels / set_to_list
//   import_sales_rows(conn, rows)                store one account's sales  row_store.hpp
//   import_invoice_rows(conn, rows, overwrite)   ... or its invoice lines   row_store.hpp
//   record_fetch_log(conn, FetchEntry)           one month's entry          fetch_log.hpp
//   read_by_all(names) of the reloaded reads     the marks to record        periods_read.hpp
//   set_fetched_periods(read_by_all)             no connection, no Db lock  fetch_status.hpp
//   request_master_rewrite(conn), await_...     after every sales crawl    master_copy.hpp
//   emit_data_updated(app, message)              when anything was stored   events.hpp
#pragma once
#include "sales/accounts.hpp"
#include "sales/events.hpp"
#include "sales/fetch_log.hpp"
#include "sales/fetch_status.hpp"
#include "sales/master_copy.hpp"
#include "sales/master_writer.hpp"
#include "sales/periods.hpp"
#include "sales/periods_read.hpp"
#include "sales/row_store.hpp"
