#include "plugin_engine/pipeline.hpp"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/sort.hpp"
#include "plugin_engine/bounded_memo.hpp"
#include "plugin_engine/formula.hpp"
#include "plugin_engine/values.hpp"

namespace quorin::plugin_engine {

namespace {

const json& empty_array() {
    static const json empty = json::array();
    return empty;
}

// Members read leniently: the text, or the empty text when missing or not a text.
using core::member;
using core::text_view_or_empty;

// A member read leniently: the array, or an empty array.
const json& array_of(const json& obj, const char* key) {
    if (!obj.is_object()) return empty_array();
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? *it : empty_array();
}

bool non_empty_array(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() && !it->empty();
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (s == n) return true;
    return false;
}

// A whole JSON number within the signed 64-bit range (3.0 written with a point does not count).
std::optional<std::int64_t> whole_member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::int64_t(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------ validation

namespace {

// What a JSON value is, as a plugin author reads it in a message.
std::string json_kind_text(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "空值 null";
        case json::value_t::boolean: return v.get<bool>() ? "布尔值 true" : "布尔值 false";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "整数 " + v.dump();
        case json::value_t::number_float: return "小数 " + v.dump();
        case json::value_t::string: {
            const auto& t = v.get_ref<const std::string&>();
            std::string_view shown = utf8_prefix(t, 20);
            return "文本 \"" + std::string(shown) + (shown.size() < t.size() ? "…" : "") + "\"";
        }
        case json::value_t::array: return "数组";
        case json::value_t::object: return "对象";
        default: return "其他值";
    }
}

// "sort by 第1项的 desc 类型错误：应为 true 或 false，实际是文本 "true""
std::string type_error(const std::string& what, const char* expected, const json& actual) {
    return what + " 类型错误：应为" + expected + "，实际是" + json_kind_text(actual);
}

// The k-th item of a list, counted from 1 as an author counts it.
std::string item_of(const char* list, std::size_t k) { return std::string(list) + " 第" + std::to_string(k + 1) + "项"; }

const json* present(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool is_whole(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

}  // namespace

// Each check follows the rule of its member: a member that is missing or empty is named as
// missing, one of another JSON type as of the wrong type, so a text "true" in "desc" or a
// text "2" in "digits" never passes as a default.
std::optional<PipelineValidationError> validate_pipeline(const json& config) {
    using E = PipelineValidationError;
    if (!config.is_object()) return E{0, "config", "config.json 无效"};
    if (const json* steps = present(config, "steps"); steps && !steps->is_array())
        return E{0, "config", type_error("steps", "数组", *steps)};
    if (!non_empty_array(config, "steps")) return E{0, "config", "steps 不能为空"};
    const json& steps = config["steps"];
    bool has_output = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const json& s = steps[i];
        if (!s.is_object()) return E{i, "config", "步骤必须是对象"};
        if (const json* t = present(s, "type"); t && !t->is_string()) return E{i, "config", type_error("type", "文本", *t)};
        std::string t(text_view_or_empty(member(s, "type")));
        if (!one_of(t, {"filter", "compute", "group", "sort", "format", "output"}))
            return E{i, "config", "未知步骤类型：" + t};
        // A member that must be a text when it is given.
        auto text_member = [&](const json& obj, const char* key, const std::string& what) -> std::optional<E> {
            if (const json* v = present(obj, key); v && !v->is_string()) return E{i, t, type_error(what, "文本", *v)};
            return std::nullopt;
        };
        auto array_member = [&](const char* key, const std::string& what) -> std::optional<E> {
            if (const json* v = present(s, key); v && !v->is_array()) return E{i, t, type_error(what, "数组", *v)};
            return std::nullopt;
        };
        auto object_item = [&](const json& item, const std::string& what, const char* expected) -> std::optional<E> {
            if (!item.is_object()) return E{i, t, type_error(what, expected, item)};
            return std::nullopt;
        };
        // A formula that checks out but divides by a constant 0 gives no value on any row.
        auto formula = [&](const char* key, const std::string& no_value) -> std::optional<E> {
            if (auto e = text_member(s, key, key)) return e;
            std::string_view text = text_view_or_empty(member(s, key));
            if (auto e = validate_formula(text)) return E{i, t, std::string(key) + " 表达式错误：" + *e};
            if (Formula(text).divides_by_constant_zero()) return E{i, t, std::string(key) + " 表达式错误：除数恒为 0，" + no_value};
            return std::nullopt;
        };
        if (t == "filter") {
            if (auto e = formula("where", "没有一行能通过筛选")) return e;
        } else if (t == "compute") {
            if (auto e = text_member(s, "field", "field")) return e;
            if (!core::non_empty_text(member(s, "field"))) return E{i, t, "compute 缺少 field"};
            if (auto e = formula("expr", "每一行的 " + s["field"].get<std::string>() + " 都将为空")) return e;
        } else if (t == "group") {
            if (auto e = array_member("by", "group by")) return e;
            if (!non_empty_array(s, "by")) return E{i, t, "group 缺少 by[]"};
            if (auto e = array_member("aggs", "group aggs")) return e;
            if (!non_empty_array(s, "aggs")) return E{i, t, "group 缺少 aggs[]"};
            // An item without "field" (such as {}) puts every row in one group.
            for (std::size_t k = 0; k < s["by"].size(); ++k) {
                const json& item = s["by"][k];
                const std::string what = item_of("group by", k);
                if (auto e = object_item(item, what, "对象 {field}")) return e;
                if (auto e = text_member(item, "field", what + "的 field")) return e;
            }
            for (std::size_t k = 0; k < s["aggs"].size(); ++k) {
                const json& agg = s["aggs"][k];
                const std::string what = item_of("aggs", k);
                if (auto e = object_item(agg, what, "对象 {fn, field, as}")) return e;
                if (auto e = text_member(agg, "fn", what + "的 fn")) return e;
                std::string fn(text_view_or_empty(member(agg, "fn")));
                if (!one_of(fn, {"count", "sum", "avg", "max", "min"})) return E{i, t, "未知聚合函数：" + fn};
                if (auto e = text_member(agg, "field", what + "的 field")) return e;
                if (fn != "count" && !core::non_empty_text(member(agg, "field"))) return E{i, t, "聚合 " + fn + " 缺少 field"};
                if (auto e = text_member(agg, "as", what + "的 as")) return e;
            }
        } else if (t == "sort") {
            if (auto e = array_member("by", "sort by")) return e;
            if (!non_empty_array(s, "by")) return E{i, t, "sort 缺少 by[]"};
            for (std::size_t k = 0; k < s["by"].size(); ++k) {
                const json& key = s["by"][k];
                const std::string what = item_of("sort by", k);
                if (auto e = object_item(key, what, "对象 {field, desc}")) return e;
                if (auto e = text_member(key, "field", what + "的 field")) return e;
                if (!core::non_empty_text(member(key, "field"))) return E{i, t, "sort by 项缺少 field"};
                if (const json* d = present(key, "desc"); d && !d->is_boolean())
                    return E{i, t, type_error(what + "的 desc", " true 或 false", *d)};
            }
        } else if (t == "format") {
            if (auto e = array_member("fields", "format fields")) return e;
            if (!non_empty_array(s, "fields")) return E{i, t, "format 缺少 fields[]"};
            for (std::size_t k = 0; k < s["fields"].size(); ++k) {
                const json& item = s["fields"][k];
                const std::string what = item_of("format fields", k);
                if (auto e = object_item(item, what, "对象 {field, format}")) return e;
                if (auto e = text_member(item, "format", what + "的 format")) return e;
                std::string f(text_view_or_empty(member(item, "format")));
                if (!one_of(f, {"num", "pct", "int", "wan", "text"})) return E{i, t, "未知格式：" + f};
                if (auto e = text_member(item, "field", what + "的 field")) return e;
                if (!core::non_empty_text(member(item, "field"))) return E{i, t, "format 字段缺少 field"};
                for (const char* whole : {"digits", "truncate"})
                    if (const json* v = present(item, whole); v && !is_whole(*v))
                        return E{i, t, type_error(what + "的 " + whole, "整数", *v)};
            }
        } else {  // output
            if (auto e = text_member(s, "sheet", "output sheet")) return e;
            if (!core::non_empty_text(member(s, "sheet"))) return E{i, t, "output 缺少 sheet 名"};
            if (auto e = array_member("columns", "output columns")) return e;
            if (!non_empty_array(s, "columns")) return E{i, t, "output 缺少 columns[]"};
            has_output = true;
            for (std::size_t k = 0; k < s["columns"].size(); ++k) {
                const json& col = s["columns"][k];
                bool ok = col.is_string() ? !col.get_ref<const std::string&>().empty()
                                          : col.is_object() && core::non_empty_text(member(col, "key"));
                if (!ok) return E{i, t, "output 列定义无效（应为列名字符串或 {key,name}）"};
                if (auto e = text_member(col, "name", item_of("output columns", k) + "的 name")) return e;
            }
        }
    }
    if (!has_output) return E{0, "config", "至少需要一个 output 步骤"};
    return std::nullopt;
}

// ------------------------------------------------------------------ steps over a table

namespace {

FormulaValue value_of(const Cell& c) {
    switch (c.kind) {
        case CellKind::boolean: return FormulaValue::num(c.b ? 1 : 0);
        case CellKind::integer: return FormulaValue::num(double(c.i));
        case CellKind::unsigned_integer: return FormulaValue::num(double(c.u));
        case CellKind::real: return FormulaValue::num(c.d);
        case CellKind::text: return FormulaValue::str(c.text());
        default: return FormulaValue::null();
    }
}

// A formula with its field references resolved to the table's columns once.
class BoundFormula {
public:
    BoundFormula(std::string_view expr, const Table& t) : f_(expr) {
        for (const auto& name : f_.fields()) cols_.push_back(t.find(name));
        values_.resize(cols_.size());
    }
    bool ok() const { return f_.ok(); }
    FormulaValue eval(const Table& t, std::size_t row) {
        for (std::size_t i = 0; i < cols_.size(); ++i)
            values_[i] = cols_[i] < 0 ? FormulaValue::null() : value_of(t.get(cols_[i], row));
        return f_.run(values_.data(), stack_);
    }

private:
    Formula f_;
    std::vector<int> cols_;
    std::vector<FormulaValue> values_, stack_;
};

// The rows of `t` that pass every one of `wheres`, in order: filters that follow one
// another are judged in one pass, each row against them in turn up to the first it fails,
// which keeps the rows that filtering by each in turn would keep. A filter that does not
// parse keeps no row.
std::vector<std::uint32_t> passing_rows(const Table& t, const std::vector<std::string_view>& wheres) {
    std::deque<BoundFormula> filters;
    for (std::string_view where : wheres) {
        if (!filters.emplace_back(where, t).ok()) return {};
    }
    std::vector<std::uint32_t> keep;
    keep.reserve(t.rows());  // only what is kept is touched
    for (std::size_t r = 0; r < t.rows(); ++r) {
        bool passes = true;
        for (auto it = filters.begin(); passes && it != filters.end(); ++it) passes = filter_value_passes(it->eval(t, r));
        if (passes) keep.push_back(std::uint32_t(r));
    }
    return keep;
}

Table filter_table(const Table& t, std::string_view where) { return t.select(passing_rows(t, {where})); }

Cell cell_of_value(Table& t, const FormulaValue& v) {
    if (v.kind == FormulaValue::Kind::number) return std::isfinite(v.number) ? Cell::real(v.number) : Cell::null();
    if (v.kind == FormulaValue::Kind::text) return t.text(v.text);
    return Cell::null();
}

void compute_table(Table& t, std::string_view expr, std::string_view field) {
    BoundFormula f(expr, t);
    int col = t.add_column(field);
    for (std::size_t r = 0; r < t.rows(); ++r) {
        if (t.non_object(r)) continue;
        t.set(col, r, f.ok() ? cell_of_value(t, f.eval(t, r)) : Cell::null());
    }
}

struct FormatSpec {
    int col;
    std::string format;
    std::int32_t digits;
    std::int64_t truncate;
};

// Halves up as the decimal value reads, as every view and the workbook round a figure:
// 10,050 as 万 is 1.01, never its binary neighbour's 1.00.
Cell round_cell(double x, std::int32_t digits) {
    double r = round_half_up(x, digits);
    return std::isfinite(r) ? Cell::real(r) : Cell::null();
}

Cell format_cell(Table& t, const Cell& v, const FormatSpec& s) {
    const Cell present = v.kind == CellKind::absent ? Cell::null() : v;
    if (s.format == "num" || s.format == "wan" || s.format == "int") {
        auto x = cell_number_of(present);
        if (!x) return Cell::null();
        if (s.format == "int") return Cell::integer(round_to_int64(round_half_up(*x, 0)));
        return round_cell(s.format == "wan" ? *x / 10000 : *x, s.digits);
    }
    if (s.format == "text") {
        if (present.kind == CellKind::null) return present;
        Cell text = present.kind == CellKind::text ? present : t.text(cell_value_text(present));
        if (s.truncate >= 0) {
            auto cut = utf8_prefix(text.text(), std::size_t(s.truncate));
            if (cut.size() < text.text().size()) text = t.text(cut);
        }
        return text;
    }
    return present;
}

void format_table(Table& t, const json& fields) {
    std::vector<FormatSpec> specs;
    for (const json& item : fields) {
        FormatSpec s;
        s.col = t.add_column(text_view_or_empty(member(item, "field")));
        s.format = std::string(text_view_or_empty(member(item, "format")));
        auto d = item.is_object() ? whole_member(item, "digits") : std::nullopt;
        s.digits = d ? std::int32_t(std::uint32_t(std::uint64_t(*d))) : 2;
        auto tr = item.is_object() ? whole_member(item, "truncate") : std::nullopt;
        s.truncate = tr ? *tr : 200;
        specs.push_back(std::move(s));
    }
    for (std::size_t r = 0; r < t.rows(); ++r) {
        if (t.non_object(r)) continue;
        for (const auto& s : specs) t.set(s.col, r, format_cell(t, t.get(s.col, r), s));
    }
}

void append_value_text(std::string& out, const Cell& c) {
    if (c.kind == CellKind::text) out.append(c.text());
    else if (c.kind != CellKind::absent && c.kind != CellKind::null) out += cell_value_text(c);
}

// A group step's groups, built from rows given in one table or in several in turn (each
// row once, in order): groups in order of first appearance, each keeping its first row's
// fields and its aggregates, which take their rows in order as one pass over all of them
// would, so a run fed in parts sums exactly as a run over the whole table.
class GroupRows {
public:
    explicit GroupRows(const json& step) {
        for (const json& item : array_of(step, "by")) by_names_.emplace_back(text_view_or_empty(member(item, "field")));
        for (const json& agg : array_of(step, "aggs")) {
            Agg a;
            a.fn = std::string(text_view_or_empty(member(agg, "fn")));
            a.field = std::string(text_view_or_empty(member(agg, "field")));
            a.name = core::text_or(member(agg, "as"), a.field);
            aggs_.push_back(std::move(a));
        }
        raw_.reset(by_names_.size());
    }

    // Adds every row of `t` (whose columns may differ from an earlier table's).
    void add(const Table& t) {
        std::vector<int> by_cols;
        for (const auto& name : by_names_) by_cols.push_back(t.find(name));
        ids_.resize(t.rows());
        std::vector<Cell> cells(by_cols.size());
        std::string key;
        for (std::size_t r = 0; r < t.rows(); ++r) {
            for (std::size_t k = 0; k < by_cols.size(); ++k) cells[k] = by_cols[k] >= 0 ? t.get(by_cols[k], r) : Cell();
            if (auto group = raw_.group_of(cells)) {
                ids_[r] = *group;
                continue;
            }
            key.clear();
            for (std::size_t k = 0; k < cells.size(); ++k) {
                if (k) key += '\x01';
                append_value_text(key, cells[k]);
            }
            auto it = index_.find(std::string_view(key));
            if (it == index_.end()) {
                it = index_.emplace(key, std::uint32_t(counts_.size())).first;
                counts_.push_back(0);
                first_.insert(first_.end(), cells.begin(), cells.end());
                accs_.resize(accs_.size() + aggs_.size());
            }
            ids_[r] = it->second;
            raw_.remember(cells, it->second);
        }
        for (std::size_t r = 0; r < t.rows(); ++r) ++counts_[ids_[r]];
        for (std::size_t a = 0; a < aggs_.size(); ++a) {
            if (aggs_[a].fn == "count") continue;
            const int src = t.find(aggs_[a].field);
            if (src < 0) continue;
            for (std::size_t r = 0; r < t.rows(); ++r) {
                auto x = cell_number_of(t.get(src, r));
                if (!x) continue;
                Acc& acc = accs_[std::size_t(ids_[r]) * aggs_.size() + a];
                acc.sum += *x;
                if (*x > acc.max) acc.max = *x;
                if (*x < acc.min) acc.min = *x;
                ++acc.n;
            }
        }
    }

    // The groups as rows of `out`, an empty table sharing the storage of the rows added.
    Table result(Table out) const {
        const std::size_t groups = counts_.size(), width = by_names_.size();
        for (std::size_t g = 0; g < groups; ++g) out.append_row();
        for (std::size_t k = 0; k < width; ++k) {
            int col = out.add_column(by_names_[k]);
            for (std::size_t g = 0; g < groups; ++g) {
                Cell c = first_[g * width + k];
                out.set(col, g, c.kind == CellKind::absent ? Cell::null() : c);
            }
        }
        for (std::size_t a = 0; a < aggs_.size(); ++a) {
            const Agg& agg = aggs_[a];
            int col = out.add_column(agg.name);
            for (std::size_t g = 0; g < groups; ++g) {
                if (agg.fn == "count") {
                    out.set(col, g, Cell::integer(counts_[g]));
                    continue;
                }
                const Acc& acc = accs_[g * aggs_.size() + a];
                double v = 0;
                if (acc.n == 0) { out.set(col, g, Cell::null()); continue; }
                if (agg.fn == "sum") v = acc.sum;
                else if (agg.fn == "avg") v = acc.sum / acc.n;
                else if (agg.fn == "max") v = acc.max;
                else if (agg.fn == "min") v = acc.min;
                out.set(col, g, std::isfinite(v) ? Cell::real(v) : Cell::null());
            }
        }
        return out;
    }

private:
    struct Agg {
        std::string fn, field, name;
    };
    struct Acc {
        double sum = 0, max = -std::numeric_limits<double>::infinity(), min = std::numeric_limits<double>::infinity();
        std::uint32_t n = 0;
    };
    // Rows whose key cells are bit for bit an earlier row's (a text of the same kept bytes,
    // a number of the same bits) are in its group: found here without making the key's
    // text. Another row with the same key text still finds the group through the texts.
    // Keys made anew on every row (texts computed per row) would only fill it: it stops
    // taking keys at a fixed size.
    class RawKeys {
    public:
        void reset(std::size_t key_width) {
            width_ = key_width;
            keys_.clear();
            memo_ = BoundedMemo<Entry>(1024, std::size_t(1) << 16, 32);
        }
        // The group of a row with these key cells, if one was remembered.
        std::optional<std::uint32_t> group_of(std::span<const Cell> cells) {
            slot_ = memo_.find(tag_of(cells), [&](const Entry& e) { return same(e, cells); });
            if (slot_ && slot_->tag) return slot_->entry.group;
            return std::nullopt;
        }
        // Remembers `group` for the key cells group_of() was last asked of and did not know.
        void remember(std::span<const Cell> cells, std::uint32_t group) {
            if (!slot_ || memo_.full()) return;
            memo_.remember(slot_, tag_of(cells), Entry{group, std::uint32_t(keys_.size())});
            keys_.insert(keys_.end(), cells.begin(), cells.end());
        }

    private:
        struct Entry {
            std::uint32_t group = 0;
            std::uint32_t key_at = 0;  // where its key cells begin in keys_
        };
        static std::uint64_t word_of(const Cell& c) {
            std::uint64_t w;
            std::memcpy(&w, &c.i, sizeof w);
            return w;
        }
        static std::uint64_t tag_of(std::span<const Cell> cells) {
            std::uint64_t h = 0x9E3779B97F4A7C15ull;
            for (const Cell& c : cells) h = (h ^ word_of(c) ^ std::uint64_t(c.kind)) * 0xBF58476D1CE4E5B9ull;
            return (h ^ (h >> 31)) | 1;
        }
        bool same(const Entry& e, std::span<const Cell> cells) const {
            for (std::size_t k = 0; k < width_; ++k) {
                const Cell& kept = keys_[e.key_at + k];
                if (word_of(kept) != word_of(cells[k]) || kept.kind != cells[k].kind) return false;
            }
            return true;
        }
        std::size_t width_ = 0;
        std::vector<Cell> keys_;  // `width_` key cells of each entry remembered
        BoundedMemo<Entry> memo_;
        BoundedMemo<Entry>::Slot* slot_ = nullptr;
    };

    std::vector<std::string> by_names_;
    std::vector<Agg> aggs_;
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> index_;
    RawKeys raw_;
    std::vector<Cell> first_;     // the key cells of each group's first row
    std::vector<std::uint32_t> counts_;
    std::vector<Acc> accs_;       // per group, one for each aggregate
    std::vector<std::uint32_t> ids_;  // the group of each row being added
};

Table group_table(const Table& t, const json& step) {
    GroupRows groups(step);
    groups.add(t);
    return groups.result(t.derived());
}
Table sort_table(const Table& t, const json& step) {
    const json& by = array_of(step, "by");
    if (t.rows() < 2 || by.empty()) return t.select([&] {
        std::vector<std::uint32_t> all(t.rows());
        for (std::size_t r = 0; r < all.size(); ++r) all[r] = std::uint32_t(r);
        return all;
    }());
    // Each key's numeric reading and text, once per row.
    struct Key {
        double num;
        bool has_num;
        std::string_view text;
    };
    std::deque<std::string> texts;  // texts of values that are not text cells
    std::vector<std::vector<Key>> keys;
    std::vector<bool> desc;
    for (const json& item : by) {
        int col = t.find(text_view_or_empty(member(item, "field")));
        desc.push_back(item.is_object() && item.contains("desc") && item["desc"].is_boolean() && item["desc"].get<bool>());
        std::vector<Key> column(t.rows());
        for (std::size_t r = 0; r < t.rows(); ++r) {
            Key& k = column[r];
            Cell c = col >= 0 ? t.get(col, r) : Cell();
            auto x = cell_number_of(c);
            k.has_num = bool(x);
            k.num = x.value_or(0);
            if (c.kind == CellKind::text) k.text = c.text();
            else if (c.kind != CellKind::absent && c.kind != CellKind::null) k.text = texts.emplace_back(cell_value_text(c));
        }
        keys.push_back(std::move(column));
    }
    auto compare = [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const Key& x = keys[k][a];
            const Key& y = keys[k][b];
            int c;
            if (x.has_num && y.has_num) c = x.num < y.num ? -1 : x.num > y.num ? 1 : 0;
            else {
                int r = x.text.compare(y.text);
                c = r < 0 ? -1 : r > 0 ? 1 : 0;
            }
            if (desc[k]) c = -c;
            if (c != 0) return c;
        }
        return 0;
    };
    std::vector<std::uint32_t> order(t.rows());
    for (std::size_t r = 0; r < order.size(); ++r) order[r] = std::uint32_t(r);
    core::stable_sort_rows(order, [&](std::uint32_t a, std::uint32_t b) { return compare(a, b) < 0; });
    return t.select(order);
}

}  // namespace

json pipeline_formats(const json& steps) {
    json map = json::object();
    if (!steps.is_array()) return map;
    for (const json& step : steps) {
        if (text_view_or_empty(member(step, "type")) != "format") continue;
        for (const json& item : array_of(step, "fields"))
            map[std::string(text_view_or_empty(member(item, "field")))] = std::string(text_view_or_empty(member(item, "format")));
    }
    return map;
}

std::optional<std::vector<std::string>> pipeline_input_columns(const json& steps) {
    if (!steps.is_array()) return std::nullopt;
    std::vector<std::string> names;
    auto add = [&](std::string_view n) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.emplace_back(n);
    };
    for (const json& step : steps) {
        std::string_view t = text_view_or_empty(member(step, "type"));
        if (t == "filter" || t == "compute") {
            Formula f(text_view_or_empty(member(step, t == "filter" ? "where" : "expr")));
            for (const auto& name : f.fields()) add(name);
            if (t == "compute") add(text_view_or_empty(member(step, "field")));
        } else if (t == "sort") {
            for (const json& k : array_of(step, "by")) add(text_view_or_empty(member(k, "field")));
        } else if (t == "format") {
            for (const json& k : array_of(step, "fields")) add(text_view_or_empty(member(k, "field")));
        } else if (t == "group") {
            for (const json& k : array_of(step, "by")) add(text_view_or_empty(member(k, "field")));
            for (const json& a : array_of(step, "aggs"))
                if (text_view_or_empty(member(a, "fn")) != "count") add(text_view_or_empty(member(a, "field")));
            return names;
        } else if (t != "output") {
            return std::nullopt;  // the run stops there: keep everything
        }
    }
    return std::nullopt;
}

std::optional<json> unknown_field_error(const json& steps, const std::vector<std::string>& fields) {
    if (!steps.is_array()) return std::nullopt;
    std::unordered_set<std::string, StringHash, std::equal_to<>> known(fields.begin(), fields.end());
    auto error = [](std::size_t i, const std::string& t, std::string reason) {
        return json{{"reason", std::move(reason)}, {"step", i}, {"type", t}};
    };
    // An empty name refers to no field: a group item {} puts every row in one group.
    auto unknown = [&](std::string_view name) { return !name.empty() && known.find(name) == known.end(); };
    std::optional<std::size_t> last_output;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const json& step = steps[i];
        const std::string t(text_view_or_empty(member(step, "type")));
        if (t == "filter" || t == "compute") {
            const char* key = t == "filter" ? "where" : "expr";
            const Formula formula(text_view_or_empty(member(step, key)));
            for (const auto& name : formula.fields())
                if (unknown(name)) return error(i, t, std::string(key) + " 引用的字段 " + name + " 在数据中不存在");
            if (t == "compute") known.emplace(text_view_or_empty(member(step, "field")));
        } else if (t == "sort" || t == "format") {
            for (const json& item : array_of(step, t == "sort" ? "by" : "fields")) {
                std::string_view name = text_view_or_empty(member(item, "field"));
                if (unknown(name)) return error(i, t, (t == "sort" ? "sort by 的字段 " : "format 的字段 ") + std::string(name) + " 在数据中不存在");
            }
        } else if (t == "group") {
            std::unordered_set<std::string, StringHash, std::equal_to<>> after;
            for (const json& item : array_of(step, "by")) {
                std::string_view name = text_view_or_empty(member(item, "field"));
                if (unknown(name)) return error(i, t, "group by 的字段 " + std::string(name) + " 在数据中不存在");
                after.emplace(name);
            }
            for (const json& agg : array_of(step, "aggs")) {
                std::string_view fn = text_view_or_empty(member(agg, "fn"));
                std::string field(text_view_or_empty(member(agg, "field")));
                if (fn != "count" && unknown(field))
                    return error(i, t, "聚合 " + std::string(fn) + " 的字段 " + field + " 在数据中不存在");
                after.insert(core::text_or(member(agg, "as"), field));
            }
            known = std::move(after);
        } else if (t == "output") {
            last_output = i;
        } else {
            return std::nullopt;  // the run stops at this step with its own error
        }
    }
    // The sheet shows the columns of the last output step over the rows the steps end with.
    if (last_output) {
        for (const json& c : normalize_output_columns(array_of(steps[*last_output], "columns"))) {
            const std::string& key = c["key"].get_ref<const std::string&>();
            if (unknown(key)) return error(*last_output, "output", "output 列 " + key + " 在数据中不存在");
        }
    }
    return std::nullopt;
}

namespace {

// The `where` of the filter step at `i` and of the filters right after it, which run
// together; `i` is left at the last of them.
std::vector<std::string_view> filters_from(const json& steps, std::size_t& i) {
    std::vector<std::string_view> wheres{text_view_or_empty(member(steps[i], "where"))};
    while (i + 1 < steps.size() && text_view_or_empty(member(steps[i + 1], "type")) == "filter")
        wheres.push_back(text_view_or_empty(member(steps[++i], "where")));
    return wheres;
}

// The steps that change a table row by row, in place: a run over the whole table and one
// part by part apply them alike.
bool row_by_row(std::string_view type) { return type == "filter" || type == "compute" || type == "format"; }

// Applies the row-by-row step at `i` to `table` (filters in a row together, `i` left at the
// last of them); a step of another type changes nothing.
void apply_row_by_row(const json& steps, std::size_t& i, Table& table) {
    const json& step = steps[i];
    std::string_view t = text_view_or_empty(member(step, "type"));
    if (t == "filter") table.retain(passing_rows(table, filters_from(steps, i)));
    else if (t == "compute") compute_table(table, text_view_or_empty(member(step, "expr")), text_view_or_empty(member(step, "field")));
    else if (t == "format") format_table(table, array_of(step, "fields"));
}

// `movable`, when given, is `input` itself, which the run may take apart. `fields` are the
// members the source's rows may hold besides those the input shows.
TableRun run_steps(const json& steps, const Table& input, Table* movable, const std::vector<std::string>& fields = {}) {
    TableRun out{Table(), pipeline_formats(steps), std::nullopt};
    if (!steps.is_array()) {
        out.rows = input;
        return out;
    }
    // A step that names a field the rows cannot hold there is an author's mistake, not an
    // empty result. Without rows or a known column there is nothing to judge by.
    if (input.rows() > 0 || input.columns() > 0 || !fields.empty()) {
        std::vector<std::string> known = fields;
        for (std::size_t c = 0; c < input.columns(); ++c) known.push_back(input.name(c));
        if (auto e = unknown_field_error(steps, known)) {
            out.error = std::move(e);
            return out;
        }
    }
    // Steps read `*current`; the caller's table is copied only when a step would change it.
    const Table* current = &input;
    Table owned;
    auto replace = [&](Table next) {
        owned = std::move(next);
        current = &owned;
    };
    auto writable = [&]() -> Table& {
        if (current != &owned) replace(input);
        return owned;
    };
    if (movable) replace(std::move(*movable));
    if (auto needed = pipeline_input_columns(steps))
        replace(current == &owned ? std::move(owned).project(*needed) : input.project(*needed));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const json& step = steps[i];
        std::string t(text_view_or_empty(member(step, "type")));
        // Filters that follow one another are judged together; the caller's table is not
        // copied to be filtered, only the rows kept are (a table of the run's own is
        // filtered in place: no second pass, no second copy of its columns).
        if (t == "filter" && current != &owned) replace(current->select(passing_rows(*current, filters_from(steps, i))));
        else if (row_by_row(t)) apply_row_by_row(steps, i, writable());
        else if (t == "group") replace(group_table(*current, step));
        else if (t == "sort") replace(sort_table(*current, step));
        else if (t == "output") continue;
        else {
            out.rows = Table();
            out.error = json{{"step", i}, {"type", t}, {"reason", "未知步骤类型：" + t}};
            return out;
        }
    }
    out.rows = current == &owned ? std::move(owned) : input;
    return out;
}

}  // namespace

TableRun run_pipeline(const json& steps, const Table& rows) { return run_steps(steps, rows, nullptr); }
TableRun run_pipeline(const json& steps, Table&& rows) { return run_steps(steps, rows, &rows); }

struct PartwiseRun::State {
    std::size_t group = 0;  // the index of the group step
    std::optional<GroupRows> groups;
    std::optional<json> error;
};

std::optional<std::size_t> PartwiseRun::group_step(const json& steps) {
    if (!steps.is_array()) return std::nullopt;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::string_view t = text_view_or_empty(member(steps[i], "type"));
        if (t == "group") {
            // Later steps of a type the run does not know end it with their own error.
            for (std::size_t k = i + 1; k < steps.size(); ++k)
                if (!one_of(text_view_or_empty(member(steps[k], "type")), {"group", "sort", "format", "output", "filter", "compute"}))
                    return std::nullopt;
            return i;
        }
        if (!one_of(t, {"filter", "compute", "format", "output"})) return std::nullopt;
    }
    return std::nullopt;
}

PartwiseRun::PartwiseRun(const json& steps, const Table& input) : steps_(steps), state_(std::make_unique<State>()) {
    auto group = group_step(steps);
    if (!group) throw std::logic_error("steps that cannot run part by part");
    state_->group = *group;
    state_->groups.emplace(steps[*group]);
    // As a run over the whole table judges its fields before the first step.
    std::vector<std::string> known;
    for (std::size_t c = 0; c < input.columns(); ++c) known.push_back(input.name(c));
    state_->error = unknown_field_error(steps, known);
}

PartwiseRun::~PartwiseRun() = default;

void PartwiseRun::add(Table& part) {
    if (state_->error) return;
    for (std::size_t i = 0; i < state_->group; ++i) apply_row_by_row(steps_, i, part);
    state_->groups->add(part);
}

TableRun PartwiseRun::finish(const Table& part) {
    if (state_->error) return TableRun{Table(), pipeline_formats(steps_), std::move(state_->error)};
    Table grouped = state_->groups->result(part.derived());
    json rest = json::array();
    for (std::size_t i = state_->group + 1; i < steps_.size(); ++i) rest.push_back(steps_[i]);
    TableRun run = run_steps(rest, grouped, &grouped);
    run.formats = pipeline_formats(steps_);
    return run;
}

PipelineRun run_pipeline(const json& steps, const std::vector<json>& rows, const std::vector<std::string>& fields) {
    Table input = Table::borrow(rows);
    TableRun run = run_steps(steps, input, nullptr, fields);
    PipelineRun out;
    out.formats = std::move(run.formats);
    out.error = std::move(run.error);
    if (!out.error) out.rows = run.rows.to_json();
    return out;
}

std::vector<json> apply_format_step(const std::vector<json>& rows, const json& fields) {
    Table t = Table::borrow(rows);
    format_table(t, fields.is_array() ? fields : empty_array());
    return t.to_json();
}

std::vector<json> apply_compute_step(const std::vector<json>& rows, std::string_view expr, std::string_view field) {
    Table t = Table::borrow(rows);
    compute_table(t, expr, field);
    return t.to_json();
}

std::vector<json> filter_rows(const std::vector<json>& rows, std::string_view where) {
    return filter_table(Table::borrow(rows), where).to_json();
}

std::vector<double> numeric_field_values(const std::vector<json>& rows, std::string_view field) {
    std::vector<double> out;
    for (const json& row : rows)
        if (auto x = is_numeric_value(row, field)) out.push_back(*x);
    return out;
}

std::vector<json> present_column_values(const std::vector<json>& rows, std::string_view key) {
    std::vector<json> out;
    for (const json& row : rows) {
        if (!row.is_object()) continue;
        auto it = row.find(key);
        if (it == row.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) continue;
        out.push_back(*it);
    }
    return out;
}

json normalize_output_columns(const json& columns) {
    json out = json::array();
    if (!columns.is_array()) return out;
    for (const json& c : columns) {
        if (c.is_string()) {
            out.push_back({{"key", c}, {"name", c}});
            continue;
        }
        std::string key(text_view_or_empty(member(c, "key")));
        auto name = core::text_or(member(c, "name"), key);
        out.push_back({{"key", key}, {"name", name}});
    }
    return out;
}

std::optional<json> output_sheet_spec(const json& steps) {
    if (!steps.is_array() || steps.empty()) return std::nullopt;
    const json* last = nullptr;
    for (const json& step : steps)
        if (text_view_or_empty(member(step, "type")) == "output") last = &step;
    if (!last) return std::nullopt;
    json sheet = last->contains("sheet") ? (*last)["sheet"] : json("Sheet");
    return json{{"sheet", sheet}, {"columns", normalize_output_columns(array_of(*last, "columns"))}};
}

json column_kinds(const json& columns, const std::vector<json>& rows) {
    json out = json::object();
    if (!columns.is_array()) return out;
    for (const json& c : columns) {
        std::string key = c.is_string() ? c.get<std::string>() : std::string(text_view_or_empty(member(c, "key")));
        auto values = present_column_values(rows, key);
        bool num = !values.empty();
        for (const json& v : values)
            if (!json_number(v)) { num = false; break; }
        out[key] = num ? "num" : "text";
    }
    return out;
}

}  // namespace quorin::plugin_engine
