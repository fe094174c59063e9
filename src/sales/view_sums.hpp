// What the views show, summed where the rows are: a view asks for its months' sums by dealer
// and month (and by series, material or region as it groups them), the billed receivable the
// current month's estimate needs, and how each dealer's reads of those months went. Its
// reply grows with what the view shows, not with the lines the store holds.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::sales {

// `periods` and `customer` as sales_read_master takes them; `by` a list of the groups the view
// shows besides dealer and month ("series", "material", "region"; "ownSeries" is "series"
// keeping the stored series of a material the dictionary lacks); `today` the portal's date
// "YYYY-MM-DD" as the page reckons it, for the cut-off day of its current month;
// `readMonths` months ("YYYY-MM") whose reads after their end the page needs;
// `acrossMonths` true sums each group over all the asked months together: its rows carry no
// period (a table of the months' totals needs no row per month) and come as "cells" in
// place of "data"; such a reply holds no "bills", "cutoff", "reads" or "materials" (those
// come with the months' own sums, which a view of the months' totals reads beside them).
// {"ok": true, "customers", "periods"   as sales_read_master answers them,
//  "data":  [{customer, period, [region], [productSeries, productCategory],
//             [materialCode, materialName], netRevenue, taxableRevenue, qtyEA, qtyGiftEA,
//             qtyNetWeight, tax, lines}],
//  "cells": {texts: [text], customer: [i], [region: [i]], [materialCode: [i], materialName: [i]],
//            [productSeries: [i], productCategory: [i]], netRevenue: [n], taxableRevenue: [n],
//            qtyEA: [n], qtyGiftEA: [n], qtyNetWeight: [n]}
//           (with `acrossMonths`) the same rows as columns: row i is the i-th of every list,
//           a text column's entry the index of its text in `texts`, each distinct text once;
//           the cells carry the figures a table shows, not the tax or the count of lines,
//  "bills": [{customer, period, receivable, billed}]   billed: up to the cut-off day,
//  "cutoff": day or null (no `today`): the current month's latest bill day up to today among
//            every dealer's bills, else today,
//  "reads": [{customer, period, sale, saleReason?, saleNotCurrent?, invoice, invoiceReason?}],
//  "materials": [{materialCode, materialName, productSeries, productCategory}],
//  "read": [{customer, account, sale: [months], invoice: [months]}]   only with `readMonths`}
// `read` holds every registered dealer with an account, each with those of `readMonths` it
// has read after they ended, of each kind, judged as the crawls judge them (periods_read.hpp).
// `materials` holds each distinct material of the asked months once per code, name, series
// and category (these as "series" gives them), whatever `by` holds, ordered by name.
// A row's texts are as the round trip gives them (trimmed, summary rows left out, a
// non-number counted as 0), and rows are grouped by those trimmed texts. With "series", a material the product-series dictionary holds
// takes its series and category; with a dictionary that does not hold it, both are empty;
// with no dictionary, the stored series stays and the category is empty. `reads` holds, for
// each dealer and asked month, its latest fetch-log entry of each kind: of its register name
// with its current account (an entry older than accounts counts for its name), or by name
// alone for a dealer without an account (month_reads.hpp). A failed sales read carries
// `saleNotCurrent`, what the dealer-month's stored figures, read before it, say beside them
// ("截至 12-03 08:30；之后抓取失败：…").
// The day of a bill date "YYYY-M-D" as every estimate counts it: 0 when it has no day,
// none (never counted) when its day is not a number.
std::optional<int> bill_day(std::string_view date);

// The current month's cut-off day, which every view and the weekly report cut its compared
// months at: the month's latest bill day up to `today` (a day of the month) among every
// dealer's bills, else `today`. Throws DbError.
int cutoff_day(core::Connection& conn, const std::string& current, int today);

core::JsonText sales_view_sums(core::Db& db, const std::optional<json>& periods, const std::optional<std::string>& customer,
                               const std::optional<json>& by, const std::optional<std::string>& today,
                               const std::optional<json>& read_months, const std::optional<json>& across_months);

}  // namespace quorin::sales
