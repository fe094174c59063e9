// The trial's data: twelve dealers in four regions, each carrying part of a ten-product
// range in five series, with seasons, growth, promotions paid in gifts, and delivery
// bills behind every month's invoice rows. One dealer's portal password has changed since
// the list was handed out, and the portal fails one month with server errors.
#include "fakes/trial.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/text.hpp"
#include "fakes/portal.hpp"

namespace quorin::fakes {

namespace {

// splitmix64: small, portable and the same on every machine (unlike the standard
// library's distributions).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    double unit() { return double(next() >> 11) / double(1ull << 53); }  // [0, 1)
    int below(int n) { return int(next() % std::uint64_t(n)); }
    double around(double centre, double spread) { return centre * (1 - spread + 2 * spread * unit()); }

private:
    std::uint64_t state_;
};

std::uint64_t seed_of(const std::string& text, std::uint64_t salt) {
    std::uint64_t h = 1469598103934665603ull ^ salt;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

struct Product {
    const char* code;
    const char* name;
    int ea_per_piece;     // units in one case
    double kg_per_piece;  // net weight of one case
    double price;         // taxed price of one case
    int summer;           // 1: sells more in the warm months (chilled and yoghurt lines)
};

// Names match the product-series catalogue the trial's users build from them.
const Product kProducts[] = {
    {"100211", "纯牛奶250ml*24盒", 24, 6.25, 58.5, 0},
    {"100222", "纯牛奶1L*12盒", 12, 12.6, 86.0, 0},
    {"100233", "高钙奶200ml*20盒", 20, 4.2, 52.0, 0},
    {"200311", "鲜牛奶950ml*6瓶", 6, 5.9, 69.0, 1},
    {"200322", "鲜牛奶250ml*20袋", 20, 5.2, 48.0, 1},
    {"300411", "风味酸奶200g*12杯", 12, 2.5, 39.6, 1},
    {"300422", "原味酸奶1kg*6桶", 6, 6.1, 75.0, 1},
    {"400511", "常温酸奶205g*12盒", 12, 2.6, 55.2, 1},
    {"500611", "儿童成长奶190ml*15盒", 15, 3.0, 62.0, 0},
    {"600711", "有机纯牛奶250ml*12盒", 12, 3.2, 79.0, 0},
};
constexpr int kProductCount = int(sizeof kProducts / sizeof kProducts[0]);

const std::vector<TrialCustomer>& customers() {
    static const std::vector<TrialCustomer> list = {
        {"tr2001", "Trial#2001", "", "菏泽鲜达商贸有限公司", "鲁西南区"},
        {"tr2002", "Trial#2002", "", "曹县乳品配送中心", "鲁西南区"},
        {"tr2003", "Trial#2003", "", "郓城县惠民副食批发部", "鲁西南区"},
        {"tr2004", "Trial#2004", "", "济宁润康食品有限公司", "鲁南区"},
        {"tr2005", "Trial#2005", "", "临沂百顺商贸有限公司", "鲁南区"},
        {"tr2006", "Trial#2006", "", "枣庄鲜源乳业经销部", "鲁南区"},
        {"tr2007", "Trial#2007", "Trial#2007-new", "泰安岱宗副食品商行", "鲁中区"},
        {"tr2008", "Trial#2008", "", "淄博恒泰食品配送有限公司", "鲁中区"},
        {"tr2009", "Trial#2009", "", "潍坊顺和乳品商贸中心", "鲁中区"},
        {"tr2010", "Trial#2010", "", "青岛海润食品有限公司", "胶东区"},
        {"tr2011", "Trial#2011", "", "烟台福乐多商贸有限公司", "胶东区"},
        {"tr2012", "Trial#2012", "", "威海宏运副食批发部", "胶东区"},
    };
    return list;
}

int days_in(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

std::string period_of(int y, int m) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d", y, m);
    return buf;
}

std::string date_of(int y, int m, int d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return buf;
}

// The month `back` months before (y, m).
void step_back(int& y, int& m, int back) {
    int index = y * 12 + (m - 1) - back;
    y = index / 12;
    m = index % 12 + 1;
}


// The cases a dealer takes of a product in a month: its size, a season (warm months for
// chilled lines, the weeks before the Spring Festival for every line), a slow growth
// over the year, and noise.
std::int64_t cases_in(Random& r, double size, const Product& p, int month, int age_months) {
    double season = 1.0;
    if (p.summer) season = month >= 5 && month <= 9 ? 1.35 : (month == 12 || month <= 2 ? 0.75 : 1.0);
    if (month == 1 || month == 2) season *= 1.3;
    double growth = 1.0 + 0.012 * double(12 - age_months);
    return std::max<std::int64_t>(1, std::llround(r.around(size * season * growth, 0.25)));
}

struct MonthLines {
    std::vector<PortalSalesLine> sales;
    std::vector<PortalInvoiceLine> invoices;
};

MonthLines month_of(const TrialCustomer& c, int index, int y, int m, int last_day, int age_months) {
    Random r(seed_of(c.account + period_of(y, m), 20240601));
    Random carried(seed_of(c.account, 7));  // the range a dealer carries stays the same
    // Cases of a usual line in a usual month: a few hundred, more for the larger dealers.
    const double size = 20.0 * (8.0 + double(index % 5) * 7.0 + carried.unit() * 6.0);
    const double share = double(last_day) / double(days_in(y, m));  // the current month so far
    MonthLines out;
    std::uint64_t delivery = 80010000 + std::uint64_t(index) * 100000 + std::uint64_t(y % 100) * 1000 + std::uint64_t(m) * 50;
    int bill = 0;
    for (int i = 0; i < kProductCount; ++i) {
        bool carries = carried.unit() < 0.7 || i == 0;  // every dealer sells the plain milk
        if (!carries) continue;
        const Product& p = kProducts[i];
        std::int64_t pieces = std::max<std::int64_t>(1, std::llround(double(cases_in(r, size, p, m, age_months)) * share));
        PortalSalesLine s;
        s.material_code = p.code;
        s.material_name = p.name;
        s.qty_pieces = pieces;
        s.qty_ea = pieces * p.ea_per_piece;
        s.net_weight = round2(double(pieces) * p.kg_per_piece);
        // About one line in four carries a promotion paid in free cases.
        if (r.unit() < 0.25) {
            s.gift_pieces = std::max<std::int64_t>(1, pieces / 12);
            s.gift_ea = s.gift_pieces * p.ea_per_piece;
            s.gift_weight = round2(double(s.gift_pieces) * p.kg_per_piece);
        }
        s.net_sales = s.qty_ea;
        s.taxable = round2(double(pieces) * p.price);
        s.tax = round2(s.taxable * 0.13 / 1.13);
        s.net_revenue = round2(s.taxable - s.tax);
        out.sales.push_back(s);

        // The month's deliveries are billed in two parts on different days.
        std::int64_t first = pieces / 2, second = pieces - first;
        for (std::int64_t part : {first, second}) {
            // The day is drawn for an empty part too, so the draws that follow, and with them
            // the month's other lines, stay the same as the month grows.
            int day = 1 + r.below(last_day);
            if (part <= 0) continue;
            PortalInvoiceLine l;
            l.bill_date = date_of(y, m, day);
            l.delivery_no = std::to_string(delivery + std::uint64_t(bill));
            l.invoice_nos = std::to_string(44001000 + index * 10000 + (y % 100) * 100 + m) + (bill % 3 == 2 ? "/" + std::to_string(44009000 + bill) : "");
            l.material_code = p.code;
            l.material_name = p.name;
            l.qty = part * p.ea_per_piece;
            l.total = round2(double(part) * p.price);
            l.receivable = l.total;
            out.invoices.push_back(l);
            ++bill;
        }
    }
    // Freight for the month and, in some months, a rebate: codes shorter than a material's.
    PortalInvoiceLine freight;
    freight.bill_date = date_of(y, m, last_day);
    freight.material_code = "FY01";
    freight.material_name = "运费";
    freight.qty = 1;
    freight.total = round2(r.around(120, 0.3));
    freight.receivable = freight.total;
    out.invoices.push_back(freight);
    if (r.unit() < 0.3) {
        PortalInvoiceLine rebate = freight;
        rebate.material_code = "ZK02";
        rebate.material_name = "返利折让";
        rebate.total = -round2(r.around(300, 0.4));
        rebate.receivable = rebate.total;
        out.invoices.push_back(rebate);
    }
    return out;
}

}  // namespace

const std::vector<TrialCustomer>& trial_customers() { return customers(); }

std::string trial_failing_period(const TrialDay& today) {
    int y = today.year, m = today.month;
    step_back(y, m, 5);
    return period_of(y, m);
}

namespace {

int month_index(int y, int m) { return y * 12 + (m - 1); }

// The trial's lines of every month from (y, m) to the month of `today`: whole months
// before it, that month up to its day. A dealer's growth over the year is reckoned from
// the day the trial was loaded, so a month's lines stay the same as the clock moves on.
void fill_months(PortalState& portal, int y, int m, const TrialDay& today) {
    const TrialDay& start = *portal.trial_start;
    const auto& list = customers();
    for (; month_index(y, m) <= month_index(today.year, today.month); step_back(y, m, -1)) {
        const bool current = y == today.year && m == today.month;
        const int last_day = current ? std::min(today.day, days_in(y, m)) : days_in(y, m);
        const int age = month_index(start.year, start.month) - month_index(y, m);
        for (int index = 0; index < int(list.size()); ++index) {
            auto it = portal.accounts.find(list[size_t(index)].account);
            if (it == portal.accounts.end()) continue;
            MonthLines lines = month_of(list[size_t(index)], index, y, m, last_day, age);
            it->second.sales[period_of(y, m)] = std::move(lines.sales);
            it->second.invoices[period_of(y, m)] = std::move(lines.invoices);
        }
    }
}

}  // namespace

void load_trial(PortalState& portal, const TrialDay& today) {
    std::lock_guard<std::mutex> lock(portal.mutex);
    portal.accounts.clear();
    for (const TrialCustomer& c : customers()) {
        PortalAccount a;
        a.password = c.current_password.empty() ? c.password : c.current_password;
        a.listed_password = c.password;
        a.customer = c.name;
        a.region = c.region;
        a.only_listed = true;  // nothing before the year, nothing yet after today
        portal.accounts[c.account] = std::move(a);
    }
    portal.trial_start = today;
    portal.trial_day = today;
    int y = today.year, m = today.month;
    step_back(y, m, 12);
    fill_months(portal, y, m, today);
    const std::string failing = trial_failing_period(today);
    for (const char* page : {"sales", "invoice"}) {
        PortalFault f;
        f.page = page;
        f.period = failing;
        f.kind = PortalFaultKind::TomcatError;
        f.times = INT_MAX;  // every request for that month, all trial long
        portal.faults.push_back(std::move(f));
    }
}

void grow_trial(PortalState& portal, const TrialDay& today) {
    if (!portal.trial_start || !portal.trial_day) return;
    const TrialDay& last = *portal.trial_day;
    const int from = month_index(last.year, last.month), to = month_index(today.year, today.month);
    // A clock set back keeps what the portal has posted.
    if (to < from || (to == from && today.day <= last.day)) return;
    fill_months(portal, last.year, last.month, today);
    portal.trial_day = today;
}

std::optional<TrialDay> trial_day_of(const std::string& date) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
    auto y = core::parse_int(date.substr(0, 4)), m = core::parse_int(date.substr(5, 2)),
         d = core::parse_int(date.substr(8, 2));
    if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > days_in(int(*y), int(*m))) return std::nullopt;
    return TrialDay{int(*y), int(*m), int(*d)};
}

}  // namespace quorin::fakes
