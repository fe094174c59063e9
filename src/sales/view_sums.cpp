#include "sales/view_sums.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/period.hpp"
#include "core/readers.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "sales/fetch_log.hpp"
#include "sales/line_groups.hpp"
#include "sales/master_reader.hpp"
#include "sales/master_writer.hpp"
#include "sales/month_reads.hpp"
#include "sales/periods_read.hpp"
#include "sales/store_query.hpp"

namespace quorin::sales {

namespace {


// A text column as the bills, the reads and the dictionary are read: any value as its text
// (NULL empty), mended and trimmed; a view into the statement's row or into `mended`.
std::string_view read_text(const core::Stmt& st, int i, std::string& mended) {
    sqlite3_stmt* raw = st.raw();
    if (sqlite3_column_type(raw, i) == SQLITE_NULL) return {};
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
    std::string_view t(p ? p : "", std::size_t(sqlite3_column_bytes(raw, i)));
    return core::trim_ws(core::repaired_utf8(t, mended));
}

// A stored number as every view counts it: reals and integers as they are, anything else
// (NULL, text, a value no cell holds) as 0.
double number_at(const core::Stmt& st, int i) {
    const int type = sqlite3_column_type(st.raw(), i);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return 0;
    const double v = sqlite3_column_double(st.raw(), i);
    return std::isfinite(v) ? v : 0;
}

struct Groups {
    bool series = false, material = false, region = false;
    bool own_series = false;  // a material the dictionary lacks keeps the series stored with it
};

std::optional<Groups> parse_groups(const std::optional<json>& by) {
    Groups g;
    if (!by || by->is_null()) return g;
    if (!by->is_array()) return std::nullopt;
    for (const json& v : *by) {
        if (!v.is_string()) return std::nullopt;
        const auto& s = v.get_ref<const std::string&>();
        if (s == "series") g.series = true;
        else if (s == "ownSeries") g.series = g.own_series = true;
        else if (s == "material") g.material = true;
        else if (s == "region") g.region = true;
        else return std::nullopt;
    }
    return g;
}

// The text columns of a row of sums, in the query's order (the month, where there is one,
// stands after the customer), and its figures, the count of lines last.
std::vector<const char*> text_columns_of(const Groups& groups) {
    std::vector<const char*> columns = {"customer"};
    if (groups.region) columns.push_back("region");
    if (groups.material) columns.insert(columns.end(), {"materialCode", "materialName"});
    if (groups.series) columns.insert(columns.end(), {"productSeries", "productCategory"});
    return columns;
}
constexpr const char* kFigures[] = {"netRevenue", "taxableRevenue", "qtyEA", "qtyGiftEA", "qtyNetWeight", "tax", "lines"};

// Where each of kFigures but the count stands among a line's numbers.
constexpr std::size_t kLineNumberOf[] = {5, 3, 0, 1, 2, 4};
static_assert(std::size(kLineNumberOf) + 1 == std::size(kFigures) && std::size(kLineNumberOf) == StoreLine::kNumbers);
// The figures a table's cells carry: the first of kFigures, those a table shows. The tax
// and the count of lines, a quarter of a large table's reply, are shown by no table.
constexpr std::size_t kCellFigures = 5;

// Each distinct text once, named by its number: a large store's lines repeat a few
// thousand dealers, materials and regions, and a group named by numbers costs no memory
// of its own for its names.
class Texts {
public:
    Texts() { id(std::string_view()); }  // the empty text is number 0
    std::uint32_t id(std::string_view t) {
        if (auto it = at_.find(t); it != at_.end()) return it->second;
        const auto n = std::uint32_t(list_.size());
        list_.emplace_back(t);
        at_.emplace(list_.back(), n);  // a view of the list's copy, which never moves
        return n;
    }
    const std::string& operator[](std::uint32_t n) const { return list_[n]; }
    std::size_t size() const { return list_.size(); }

private:
    std::deque<std::string> list_;
    std::unordered_map<std::string_view, std::uint32_t> at_;
};

// One row of sums: its texts (numbers of those of text_columns_of), its month (empty
// across months), its figures in the order of kFigures, the count of its lines, and where
// its lines stand in the store (the least material code, then the first stored line), by
// which rows of one dealer and month keep the order the views met them in.
struct Group {
    std::array<std::uint32_t, 6> texts{};
    std::uint32_t period = 0;
    std::array<double, StoreLine::kNumbers> sums{};
    std::int64_t lines = 0;
    std::uint32_t least_code = 0;
    std::int64_t first_row = 0;
};

// The groups, found by their key (the dealer, the month, then the groups' texts): the keys
// lie side by side, with an open-addressed table of their numbers, so that finding a
// line's group is a probe or two in one block of memory and 180,000 groups cost no
// allocation of their own; the groups lie in blocks that never move.
class GroupTable {
public:
    using Key = std::array<std::uint32_t, 7>;

    // The key's group, and whether it was added now (all zero).
    std::pair<Group&, bool> find_or_add(const Key& key) {
        if ((keys_.size() + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = hash(key) & mask;
        while (const std::uint32_t n = slots_[at]) {
            if (keys_[n - 1] == key) return {at_number(n - 1), false};
            at = (at + 1) & mask;
        }
        const std::size_t n = keys_.size();
        keys_.push_back(key);
        slots_[at] = std::uint32_t(n + 1);
        if (n % kBlock == 0) blocks_.push_back(std::make_unique<Group[]>(kBlock));
        return {at_number(n), true};
    }
    std::size_t size() const { return keys_.size(); }
    const Group& operator[](std::size_t n) const { return blocks_[n / kBlock][n % kBlock]; }

private:
    static constexpr std::size_t kBlock = 4096;
    Group& at_number(std::size_t n) { return blocks_[n / kBlock][n % kBlock]; }
    static std::size_t hash(const Key& key) {
        std::uint64_t h = 0x9E3779B97F4A7C15ull;
        for (std::uint32_t v : key) {
            h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        }
        return std::size_t(h);
    }
    // Twice as many slots, each key placed again.
    void grow() {
        std::vector<std::uint32_t> slots(std::max<std::size_t>(slots_.size() * 2, 1024), 0);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t n = 0; n < keys_.size(); ++n) {
            std::size_t at = hash(keys_[n]) & mask;
            while (slots[at]) at = (at + 1) & mask;
            slots[at] = std::uint32_t(n + 1);
        }
        slots_ = std::move(slots);
    }

    std::vector<Key> keys_;
    std::vector<std::uint32_t> slots_;  // a group's number + 1; 0 for none
    std::vector<std::unique_ptr<Group[]>> blocks_;
};

// Sums lines into their groups, and gathers the distinct materials of the lines.
class Summer {
public:
    using Dictionary = SeriesDictionary;
    using Material = std::tuple<std::string, std::string, std::string, std::string>;  // name, code, series, category

    Summer(const Groups& groups, bool across, const Dictionary* dictionary)
        : groups_(groups), across_(across), dictionary_(dictionary) {}

    void add(const StoreLine& line, std::int64_t row) {
        const auto& t = line.texts;  // period, region, customer, code, name, series
        const std::uint32_t code = texts_.id(t[3]), name = texts_.id(t[4]), stored_series = texts_.id(t[5]);
        // A material's series and category: the dictionary's where it holds any entry (a
        // material it lacks has none, or with "ownSeries" the one stored with the line).
        std::uint32_t series = stored_series, category = 0, listed_series = stored_series, listed_category = 0;
        if (dictionary_) {
            const auto [known_series, known_category] = dictionary_entry(name);
            listed_series = series = known_series.value_or(0);
            listed_category = category = known_category;
            if (!known_series && groups_.own_series) series = stored_series;
        }
        Key key{};
        std::size_t k = 0;
        key[k++] = texts_.id(t[2]);
        key[k++] = across_ ? 0 : texts_.id(t[0]);
        if (groups_.region) key[k++] = texts_.id(t[1]);
        if (groups_.material) key[k++] = code, key[k++] = name;
        if (groups_.series) key[k++] = series, key[k++] = category;
        auto [g, added] = groups_of_.find_or_add(key);
        if (added) {
            g.texts[0] = key[0];
            std::copy(key.begin() + 2, key.begin() + std::ptrdiff_t(k), g.texts.begin() + 1);
            g.period = key[1];
            g.least_code = code;
            g.first_row = row;
        }
        for (std::size_t f = 0; f < StoreLine::kNumbers; ++f) {
            const double v = line.numbers[kLineNumberOf[f]];
            g.sums[f] += std::isfinite(v) ? v : 0;  // a value no cell holds counts as 0
        }
        ++g.lines;
        if (code != g.least_code && texts_[code] < texts_[g.least_code]) g.least_code = code;
        g.first_row = std::min(g.first_row, row);

        if (across_) return;  // summed across months, the sums come without the materials
        if (seen_materials_.insert({code, name, listed_series, listed_category}).second)
            materials_.emplace(texts_[name], texts_[code], texts_[listed_series], texts_[listed_category]);
    }

    // Newest month first, then by dealer, then where the rows' lines stand in the store.
    std::vector<const Group*> in_order() const {
        // Each text's place in byte order, worked out once: the rows are then sorted by
        // numbers, in a list of their own, without visiting a group or a text again.
        std::vector<std::uint32_t> by_bytes(texts_.size());
        for (std::uint32_t n = 0; n < by_bytes.size(); ++n) by_bytes[n] = n;
        std::sort(by_bytes.begin(), by_bytes.end(), [this](std::uint32_t a, std::uint32_t b) { return texts_[a] < texts_[b]; });
        std::vector<std::uint32_t> place(texts_.size());
        for (std::uint32_t i = 0; i < by_bytes.size(); ++i) place[by_bytes[i]] = i;
        struct Item {
            std::uint32_t later_month, dealer, least_code;
            std::int64_t first_row;
            const Group* group;
        };
        std::vector<Item> items;
        items.reserve(groups_of_.size());
        for (std::size_t n = 0; n < groups_of_.size(); ++n) {
            const Group& g = groups_of_[n];
            items.push_back({std::uint32_t(texts_.size()) - place[g.period], place[g.texts[0]], place[g.least_code], g.first_row, &g});
        }
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
            return std::tie(a.later_month, a.dealer, a.least_code, a.first_row) <
                   std::tie(b.later_month, b.dealer, b.least_code, b.first_row);
        });
        std::vector<const Group*> out;
        out.reserve(items.size());
        for (const Item& i : items) out.push_back(i.group);
        return out;
    }

    const Texts& texts() const { return texts_; }

    // The distinct materials of the lines (by month only): series and category as the
    // dictionary gives them (none for a material it lacks), or the stored series without one.
    const std::set<Material>& materials() const { return materials_; }

private:
    using Key = GroupTable::Key;
    using Entry = std::pair<std::optional<std::uint32_t>, std::uint32_t>;  // series (none: unknown), category

    // The dictionary's series and category of a material's name, looked up once per name.
    Entry dictionary_entry(std::uint32_t name) {
        if (auto it = resolved_.find(name); it != resolved_.end()) return it->second;
        Entry e{std::nullopt, 0};
        if (const auto* d = dictionary_->find(texts_[name])) e = {texts_.id(d->first), texts_.id(d->second)};
        resolved_.emplace(name, e);
        return e;
    }

    const Groups& groups_;
    const bool across_;
    const Dictionary* dictionary_;
    Texts texts_;
    GroupTable groups_of_;
    std::unordered_map<std::uint32_t, Entry> resolved_;
    std::set<std::array<std::uint32_t, 4>> seen_materials_;
    std::set<Material> materials_;
};

// The sums grouped across the months as columns: each text once in `texts`, a text column a
// list of indexes into it, a figure column a list of numbers, row i the i-th of every list.
// A table of tens of thousands of cells repeats a few hundred dealers and materials: sent
// as objects, every cell would carry its names and keys again (at 300 dealers × 120
// materials 7.6 MB of reply, against about a third of that as columns), and the page would
// hold a copy of each.
// The cells' object as JSON text, written straight from the groups byte for byte as
// to_json_text writes the same object (its members in the byte order of their keys): a
// table of 1,500 dealers × 120 materials holds nearly two million values, which as a tree
// cost more than summing the lines they come from. Appended to `out`.
void append_cells(std::string& out, const std::vector<const Group*>& rows, const Groups& groups, const Texts& names) {
    const auto text_columns = text_columns_of(groups);
    // each text once, in the order the rows first name them
    std::vector<std::vector<std::uint32_t>> indexes(text_columns.size());
    std::vector<std::string_view> texts;
    std::vector<std::uint32_t> at(names.size(), UINT32_MAX);
    for (auto& list : indexes) list.reserve(rows.size());
    for (const Group* g : rows)
        for (std::size_t c = 0; c < text_columns.size(); ++c) {
            std::uint32_t& n = at[g->texts[c]];
            if (n == UINT32_MAX) {
                n = std::uint32_t(texts.size());
                texts.push_back(names[g->texts[c]]);
            }
            indexes[c].push_back(n);
        }
    // (key, what writes its value)
    std::vector<std::pair<std::string, std::function<void(std::string&)>>> members;
    members.emplace_back("texts", [&](std::string& out) {
        out += '[';
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i) out += ',';
            core::append_json_string(out, texts[i]);
        }
        out += ']';
    });
    for (std::size_t c = 0; c < text_columns.size(); ++c)
        members.emplace_back(text_columns[c], [&, c](std::string& out) {
            out += '[';
            for (std::size_t i = 0; i < indexes[c].size(); ++i) {
                if (i) out += ',';
                core::append_json_integer(out, indexes[c][i]);
            }
            out += ']';
        });
    for (std::size_t f = 0; f < kCellFigures; ++f)
        members.emplace_back(kFigures[f], [&, f](std::string& out) {
            out += '[';
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (i) out += ',';
                core::append_json_number(out, rows[i]->sums[f]);
            }
            out += ']';
        });
    std::sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    out += '{';
    for (std::size_t m = 0; m < members.size(); ++m) {
        if (m) out += ',';
        core::append_json_string(out, members[m].first);
        out += ':';
        core::make_room_for(out, rows.size() * 24 + 64);
        members[m].second(out);
    }
    out += '}';
}

// The rows of sums as a JSON array of objects, each written byte for byte as to_json_text
// writes the same object (its members in the byte order of their keys): twelve months of
// a thousand dealers by series, region and material are more than a million rows, which
// as a tree cost several times their text. Appended to `out`.
void append_rows(std::string& out, const std::vector<const Group*>& rows, const Groups& groups, const Texts& names) {
    const auto text_columns = text_columns_of(groups);
    // (key, which value: a text column's place, else the period, a figure or the count)
    constexpr std::size_t kPeriod = 100, kFigure = 200;
    std::vector<std::pair<std::string, std::size_t>> members;
    for (std::size_t c = 0; c < text_columns.size(); ++c) members.emplace_back(text_columns[c], c);
    members.emplace_back("period", kPeriod);
    for (std::size_t f = 0; f < std::size(kFigures); ++f) members.emplace_back(kFigures[f], kFigure + f);
    std::sort(members.begin(), members.end());
    std::vector<std::string> keys;  // `"key":` and, past the first, a comma before it
    for (std::size_t m = 0; m < members.size(); ++m) {
        std::string k = m ? "," : "";
        core::append_json_string(k, members[m].first);
        keys.push_back(k + ':');
    }
    const std::size_t head = out.size();
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Group& g = *rows[i];
        if (i) out += ',';
        out += '{';
        for (std::size_t m = 0; m < members.size(); ++m) {
            out += keys[m];
            const std::size_t which = members[m].second;
            if (which < kPeriod) core::append_json_string(out, names[g.texts[which]]);
            else if (which == kPeriod) core::append_json_string(out, names[g.period]);
            else if (which - kFigure < StoreLine::kNumbers) core::append_json_number(out, g.sums[which - kFigure]);
            else core::append_json_integer(out, g.lines);
        }
        out += '}';
        // a stop ends the longest reply at once, as SQLite's interruption ends the reading
        if (i % 65536 == 65535 && core::reading_stopped()) throw std::runtime_error("读取数据未能完成：程序正在退出");
        // one block of the reply's size, judged by the first rows, never a chain of doublings
        if (i + 1 == core::kRowsToJudgeBy) core::room_for_rows(out, head, i + 1, rows.size());
    }
    out += ']';
}

// The reply's text: the members of `reply` and, in its place by the byte order of the keys
// (as to_json_text orders them), the member `key` whose value `write_value` writes.
std::string reply_with_rows(const json& reply, const char* key, const std::function<void(std::string&)>& write_value) {
    std::string out = "{";
    bool placed = false;
    auto put = [&](std::string_view name) {
        if (out.size() > 1) out += ',';
        core::append_json_string(out, name);
        out += ':';
    };
    for (auto it = reply.begin(); it != reply.end(); ++it) {
        if (!placed && it.key() > key) {
            put(key);
            write_value(out);
            placed = true;
        }
        put(it.key());
        out += core::to_json_text(it.value());
    }
    if (!placed) {
        put(key);
        write_value(out);
    }
    out += '}';
    return out;
}

// The dealer's reads of the asked months, one entry per kind (month_reads.hpp); a failed
// sales read carries what a figure stored before it says beside it.
json reads_of(core::Connection& conn, const StoreQuery& q) {
    json list = json::array();
    for (const auto& [key, m] :
         latest_reads(conn, q.periods ? std::optional(q.months) : std::nullopt, q.customer)) {
        json e = {{"customer", key.first}, {"period", key.second}, {"sale", m.sale.status}, {"invoice", m.invoice.status}};
        if (m.sale.status == "fail") {
            if (!m.sale.reason.empty()) e["saleReason"] = m.sale.reason;
            e["saleNotCurrent"] = not_current_text(m.sale);
        }
        if (m.invoice.status == "fail" && !m.invoice.reason.empty()) e["invoiceReason"] = m.invoice.reason;
        list.push_back(std::move(e));
    }
    return list;
}

// Of every registered dealer with an account, the asked months it has read after they ended,
// of each kind, as the crawls judge it: the months a crawl of it would not ask again.
json read_after_end(core::Connection& conn, const std::vector<std::string>& months) {
    const core::Clock& clock = core::clock();
    const std::string now = core::portal_now_datetime(clock);
    const auto current = core::parse_period_label(core::portal_today(clock).substr(0, 7));
    const PeriodsRead sale = judge_periods_read(conn, "sale", current, now);
    const PeriodsRead invoice = judge_periods_read(conn, "invoice", current, now);
    std::set<Reader> readers;
    core::unless_missing_table([&] {
        core::Stmt st(conn, "SELECT name, account FROM customers WHERE typeof(name) = 'text' AND typeof(account) = 'text'");
        while (st.step()) {
            Reader who{core::trim_ws_copy(st.text(0)), core::trim_ws_copy(st.text(1))};
            if (!who.name.empty() && !who.account.empty()) readers.insert(std::move(who));
        }
    });
    json list = json::array();
    for (const Reader& who : readers) {
        json e = {{"customer", who.name}, {"account", who.account}, {"sale", json::array()}, {"invoice", json::array()}};
        // oldest first, as the page lists months
        for (auto it = months.rbegin(); it != months.rend(); ++it) {
            if (sale.has_read(who, *it)) e["sale"].push_back(*it);
            if (invoice.has_read(who, *it)) e["invoice"].push_back(*it);
        }
        list.push_back(std::move(e));
    }
    return list;
}

}  // namespace

std::optional<int> bill_day(std::string_view date) {
    // the third of the texts between the dashes
    std::size_t at = date.find('-');
    if (at == std::string_view::npos) return 0;
    at = date.find('-', at + 1);
    if (at == std::string_view::npos) return 0;
    std::string_view part = date.substr(at + 1);
    part = part.substr(0, part.find('-'));
    const std::string_view t = core::trim_ws(part);
    if (t.empty()) return 0;
    int day = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        day = day > 1000 ? day : day * 10 + (c - '0');
    }
    return day;
}

int cutoff_day(core::Connection& conn, const std::string& current, int today) {
    int day = -1;
    std::string mended;
    core::unless_missing_table([&] {
        core::Stmt st(conn, "SELECT DISTINCT billDate FROM sales_invoice WHERE period = ?1");
        st.bind(1, current);
        while (st.step()) {
            auto d = bill_day(read_text(st, 0, mended));
            if (d && *d <= today && *d > day) day = *d;
        }
    });
    return day < 0 ? today : day;
}

core::JsonText sales_view_sums(core::Db& db, const std::optional<json>& periods, const std::optional<std::string>& customer,
                               const std::optional<json>& by, const std::optional<std::string>& today,
                               const std::optional<json>& read_months, const std::optional<json>& across_months) {
    auto query = parse_store_query(periods, customer);
    if (auto* refusal = std::get_if<std::string>(&query)) return core::reply_error_text(*refusal);
    StoreQuery& q = std::get<StoreQuery>(query);
    auto groups = parse_groups(by);
    if (!groups) return core::reply_error_text("汇总方式应为 series、material、region 组成的列表，未读取数据");
    std::optional<int> today_day;
    std::string current;
    if (today) {
        const std::string& t = *today;
        bool ok = t.size() == 10 && t[4] == '-' && t[7] == '-';
        for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) ok = ok && t[i] >= '0' && t[i] <= '9';
        // a day of the calendar: "2026-13-01" or "2026-02-30" would set a cut-off day no month has
        ok = ok && std::chrono::year_month_day(std::chrono::year(std::stoi(t.substr(0, 4))),
                                               std::chrono::month(unsigned(std::stoi(t.substr(5, 2)))),
                                               std::chrono::day(unsigned(std::stoi(t.substr(8, 2)))))
                       .ok();
        if (!ok) return core::reply_error_text("今天的日期应为 YYYY-MM-DD 形式的真实日期，未读取数据");
        current = t.substr(0, 7);
        today_day = std::stoi(t.substr(8, 2));
    }

    if (across_months && !across_months->is_null() && !across_months->is_boolean())
        return core::reply_error_text("是否合并月份应为 true 或 false，未读取数据");
    const bool across = across_months && across_months->is_boolean() && across_months->get<bool>();

    std::vector<std::string> asked_read;
    if (read_months && !read_months->is_null()) {
        auto months = parse_store_query(read_months, std::nullopt);
        if (auto* refusal = std::get_if<std::string>(&months)) return core::reply_error_text(*refusal);
        asked_read = std::get<StoreQuery>(months).months;
    }

    auto conn = core::read_db(db);  // of its own: read beside the other commands
    if (!conn) return {core::to_json_text(conn.failure())};
    json reply = json::object();
    try {
        // The sums, the bills and the reads of one moment of the store.
        core::Tx snapshot(*conn, "BEGIN");
        q.resolve_customer(*conn);
        StoreLists lists = read_store_lists(*conn);
        reply["customers"] = std::move(lists.dealers);
        reply["periods"] = std::move(lists.months);

        // The dictionary decides a material's series only when it holds any entry.
        const SeriesDictionary dictionary = SeriesDictionary::read(*conn);

        // One pass over the asked lines, each read as the whole lines are read, summed into
        // its group by the texts the view reads. SQLite would group them by sorting every
        // line and testing each of its columns in its bytecode: at 1,500 dealers that is
        // seconds for three months, against a fraction of one for this pass.
        Summer summer(*groups, across, dictionary.empty() ? nullptr : &dictionary);
        StoreLine line;
        auto pass = [&](core::Stmt& st) {
            while (st.step())
                if (line.read(st.raw())) summer.add(line, st.int64(int(StoreLine::kTexts + StoreLine::kNumbers)));
        };
        // month by month: the period index gives each month's lines without a sort
        q.read_each_month(*conn, std::string("SELECT ") + kMasterColumns + ", rowid FROM sales", pass);
        std::vector<const Group*> sorted = summer.in_order();

        // Summed across the months, the sums are a table's cells alone: the bills, the reads
        // and the materials of those months come with their own sums, which the view reads
        // beside them.
        if (!across) {
            // The materials of the asked months, whatever the sums are grouped by: the filter
            // offers them, narrowed by the category and series chosen.
            json materials = json::array();
            for (const auto& [name, code, series, category] : summer.materials())
                materials.push_back(
                    {{"materialCode", code}, {"materialName", name}, {"productSeries", series}, {"productCategory", category}});
            reply["materials"] = std::move(materials);

            // The estimate cuts the compared months at the current month's latest bill day up
            // to today (else today). The cut-off day is the month's, whichever dealer or months
            // were asked: a view of one dealer cuts its compared months where every other view
            // cuts them.
            std::optional<int> cutoff;
            std::string mended;
            if (today_day) cutoff = cutoff_day(*conn, current, *today_day);
            // Bills by dealer and month, with what was billed up to the cut-off day: one pass
            // over the asked bills, as over the lines.
            struct Billed {
                std::string customer, period;
                double receivable = 0, billed = 0;
            };
            std::vector<Billed> bills;
            {
                std::unordered_map<std::string, std::size_t> at;
                std::string key, mended_period;
                auto pass = [&](core::Stmt& st) {
                    while (st.step()) {
                        const std::string_view customer = read_text(st, 0, mended), period = read_text(st, 1, mended_period);
                        key.assign(customer).append(1, '\0').append(period);
                        auto [it, added] = at.try_emplace(key, bills.size());
                        if (added) bills.push_back({std::string(customer), std::string(period)});
                        Billed& b = bills[it->second];
                        const double r = number_at(st, 3);
                        b.receivable += r;
                        if (cutoff) {
                            auto d = bill_day(read_text(st, 2, mended));
                            if (d && *d <= *cutoff) b.billed += r;
                        }
                    }
                };
                q.read_each_month(*conn, "SELECT customer, period, billDate, receivable FROM sales_invoice", pass);
            }
            std::sort(bills.begin(), bills.end(), [](const Billed& a, const Billed& b) {
                return std::tie(a.customer, a.period) < std::tie(b.customer, b.period);
            });
            json bill_list = json::array();
            for (const Billed& b : bills) {
                json e = {{"customer", b.customer}, {"period", b.period}, {"receivable", b.receivable}};
                if (cutoff) e["billed"] = b.billed;
                bill_list.push_back(std::move(e));
            }
            reply["bills"] = std::move(bill_list);
            reply["cutoff"] = cutoff ? json(*cutoff) : json(nullptr);
            reply["reads"] = reads_of(*conn, q);
        }
        if (read_months && !read_months->is_null()) reply["read"] = read_after_end(*conn, asked_read);
        reply["ok"] = true;
        // The rows go straight into the reply's text, never into a tree of values first.
        if (across)
            return {reply_with_rows(reply, "cells", [&](std::string& out) { append_cells(out, sorted, *groups, summer.texts()); })};
        return {reply_with_rows(reply, "data", [&](std::string& out) { append_rows(out, sorted, *groups, summer.texts()); })};
    } catch (const core::DbError& e) {
        return {core::to_json_text(core::reply_db_error(e))};
    }
}

}  // namespace quorin::sales
