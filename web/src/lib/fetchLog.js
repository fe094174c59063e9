// What the views ask of the fetch log. The log holds an entry for every dealer, month, kind
// and account ever read, so no view reads it whole: the back end answers each question on
// its own (window.sales.getFetchLog(question)), in replies as large as what is shown.

// Whether any read was logged at all (data: true or false).
export const anyLoggedQuestion = () => ({ need: 'any' });
// The months the log names for the sales report (data: "YYYY-MM" texts, oldest first): a
// month that failed for every dealer left no row, yet it is one to offer.
export const loggedMonthsQuestion = () => ({ need: 'months', kind: 'sale' });
// The dealers whose latest sales read of one of `months` failed (data: [{ period, customer,
// reason }], a dealer once per month, in the order the log met them).
export const failedDealersQuestion = (months) => ({ need: 'failed', kind: 'sale', months: [...months] });

// The months of a months answer; none when the answer is not one.
export function loggedMonths(reply) {
  const data = reply && reply.ok === true && Array.isArray(reply.data) ? reply.data : [];
  return data.filter((p) => typeof p === 'string' && p);
}

// The dealers of `month` in a failed-dealers answer's rows, by reason ("抓取失败" where the
// log gave none) in the order met, leaving out the names in `skip`: Map reason -> names.
export function failedByReason(rows, month, skip = new Set()) {
  const byReason = new Map();
  for (const r of rows || []) {
    if (!r || r.period !== month || typeof r.customer !== 'string' || skip.has(r.customer)) continue;
    const reason = typeof r.reason === 'string' && r.reason ? r.reason : '抓取失败';
    byReason.set(reason, [...(byReason.get(reason) || []), r.customer]);
  }
  return byReason;
}
