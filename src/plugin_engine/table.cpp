/*
 * Stores rows as columns of 8-byte words with a kind byte beside each. Rows enter through
 * `borrow`, which points into the caller's JSON, or cell by cell through `text` and `cell_of`,
 * which copy into a shared arena; `to_json` turns them back. `derived`, `select` and `project`
 * make tables that share the arena, so cells pass between them as plain words. The columns,
 * `rows_` and, when it is in use, `non_object_` must keep the same length, so each method that
 * adds or drops rows changes them together.
 */
#include "plugin_engine/table.hpp"

#include <sys/mman.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <new>
#include <cstring>

#include "plugin_engine/values.hpp"

namespace quorin::plugin_engine {

// Texts and JSON values made during a run. Blocks never move, so cells may point into them.
struct Table::Storage {
    static constexpr std::size_t kBlock = 1 << 20;
    std::vector<std::unique_ptr<char[]>> blocks;
    // Bytes taken in `blocks.back()`. Starting at a full block makes the first short text allocate
    // one, since there is none yet.
    std::size_t used = kBlock;
    std::deque<json> values;
    std::deque<TextSpan> spans;

    // Adding at the end of a deque leaves its existing elements where they are, so span pointers
    // held by cells stay valid.
    const TextSpan* span(const char* data, std::size_t size) { return &spans.emplace_back(TextSpan{data, size}); }

    const char* keep(std::string_view s) {
        // An empty text needs no bytes, and there may be no block yet to point into.
        if (s.empty()) return "";
        // A text over 256 KiB gets a block of its own, so moving on to a fresh shared block leaves
        // less than 256 KiB unused in the old one.
        if (s.size() > kBlock / 4) {
            blocks.push_back(std::make_unique<char[]>(s.size()));
            std::memcpy(blocks.back().get(), s.data(), s.size());
            const char* p = blocks.back().get();
            // Keep filling the current block, which is no longer the last one.
            if (blocks.size() >= 2) std::swap(blocks[blocks.size() - 1], blocks[blocks.size() - 2]);
            return p;
        }
        if (used + s.size() > kBlock) {
            blocks.push_back(std::make_unique<char[]>(kBlock));
            used = 0;
        }
        char* p = blocks.back().get() + used;
        std::memcpy(p, s.data(), s.size());
        used += s.size();
        return p;
    }
};

// Null, absent, array and object cells have no number, which differs from a zero; a text counts
// only if `text_number` can read it.
std::optional<double> cell_number_of(const Cell& c) {
    switch (c.kind) {
        case CellKind::boolean: return c.b ? 1.0 : 0.0;
        case CellKind::integer: return double(c.i);
        case CellKind::unsigned_integer: return double(c.u);
        case CellKind::real: return c.d;
        case CellKind::text: return text_number(c.text());
        default: return std::nullopt;
    }
}

// Whole numbers need at most 20 characters, so the buffer suffices. A real keeps its JSON form:
// integer 3 gives "3" while real 3.0 gives "3.0".
std::string cell_value_text(const Cell& c) {
    char buf[32];
    switch (c.kind) {
        case CellKind::text: return std::string(c.text());
        case CellKind::boolean: return c.b ? "true" : "false";
        case CellKind::integer: return std::string(buf, std::to_chars(buf, buf + sizeof buf, c.i).ptr);
        case CellKind::unsigned_integer: return std::string(buf, std::to_chars(buf, buf + sizeof buf, c.u).ptr);
        case CellKind::real: return json_float_text(c.d);
        case CellKind::other: return core::to_json_text(*c.j);
        default: return {};
    }
}

Table::Table() : store_(std::make_shared<Storage>()) {}

// Sharing the storage pointer keeps the arena alive for as long as one table uses it, even after
// the source table is gone.
Table Table::derived() const {
    Table t;
    t.store_ = store_;
    return t;
}

int Table::find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? -1 : it->second;
}

// Indexes stay fixed once given, as columns are only added at the end. The new column starts with
// `rows_` absent cells so that it lines up with the existing rows.
int Table::add_column(std::string_view name) {
    std::string key(name);
    auto it = index_.find(key);
    if (it != index_.end()) return it->second;
    int col = int(names_.size());
    names_.push_back(key);
    index_.emplace(std::move(key), col);
    cols_.emplace_back(rows_);
    return col;
}

std::size_t Table::append_row() {
    for (auto& col : cols_) {
        col.values.push_back(0);
        col.kinds.push_back(CellKind::absent);
    }
    // An empty list means that all rows are objects, so it grows only once it is in use.
    if (!non_object_.empty()) non_object_.push_back(nullptr);
    return rows_++;
}

// `cells` must hold at least one cell per column, in column order; its length is not checked.
std::size_t Table::append_row(std::span<const Cell> cells) {
    for (std::size_t c = 0; c < cols_.size(); ++c) {
        std::uint64_t value;
        std::memcpy(&value, &cells[c].i, sizeof value);
        cols_[c].values.push_back(value);
        cols_[c].kinds.push_back(cells[c].kind);
    }
    if (!non_object_.empty()) non_object_.push_back(nullptr);
    return rows_++;
}

void Table::reserve(std::size_t n) {
    for (auto& col : cols_) col.reserve(n);
}

// The arena is left alone because derived tables may still point into it; its memory is released
// with the last table that shares it.
void Table::clear_rows() {
    for (auto& col : cols_) {
        col.values.clear();
        col.kinds.clear();
    }
    non_object_.clear();
    rows_ = 0;
}

Cell Table::text(std::string_view s) {
    Cell c;
    c.t = store_->span(store_->keep(s), s.size());
    c.kind = CellKind::text;
    return c;
}

// A cell that refers to the JSON value itself (which must outlive the table); a text's span
// is kept by `store`.
Cell Table::borrowed_cell(const json& v, Storage& store) {
    Cell c;
    switch (v.type()) {
        case json::value_t::null: return Cell::null();
        case json::value_t::boolean: return Cell::boolean(v.get<bool>());
        case json::value_t::number_integer: return Cell::integer(v.get<std::int64_t>());
        case json::value_t::number_unsigned:
            c.u = v.get<std::uint64_t>();
            c.kind = CellKind::unsigned_integer;
            return c;
        case json::value_t::number_float: return Cell::real(v.get<double>());
        case json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            c.t = store.span(s.data(), s.size());
            c.kind = CellKind::text;
            return c;
        }
        default:
            c.j = &v;
            c.kind = CellKind::other;
            return c;
    }
}

// Numbers, booleans and null live in the cell itself, so only texts, arrays and objects need
// copies. The cell must point at the copy in `values`, not at `v`, which may not outlive the call.
Cell Table::cell_of(const json& v) {
    if (v.is_string()) return text(v.get_ref<const std::string&>());
    if (v.is_array() || v.is_object() || v.is_binary()) {
        store_->values.push_back(v);
        return borrowed_cell(store_->values.back(), *store_);
    }
    return borrowed_cell(v, *store_);
}

json Table::json_of(const Cell& c) const {
    switch (c.kind) {
        case CellKind::boolean: return c.b;
        case CellKind::integer: return c.i;
        case CellKind::unsigned_integer: return c.u;
        case CellKind::real: return c.d;
        case CellKind::text: return std::string(c.text());
        case CellKind::other: return *c.j;
        // Absent and null both become null here, so a caller that must tell them apart checks the
        // kind first, as `to_json` does.
        default: return nullptr;
    }
}

Table Table::borrow(const std::vector<json>& rows) {
    Table t;
    t.cols_.reserve(16);
    for (const json& row : rows) {
        // The row is appended before its members are read, so a column first met here already
        // includes it. For {"a":1} then {"b":2}, column b is created with two absent cells and
        // only row 1 is set.
        std::size_t r = t.append_row();
        if (!row.is_object()) {
            // The first non-object row creates the list with a null for each row so far, this one
            // included; `append_row` extends it from then on.
            if (t.non_object_.empty()) t.non_object_.assign(t.rows_, nullptr);
            t.non_object_[r] = &row;
            continue;
        }
        for (auto it = row.begin(); it != row.end(); ++it) {
            int col = t.add_column(it.key());
            t.set(col, r, borrowed_cell(it.value(), *t.store_));
        }
    }
    return t;
}

std::vector<json> Table::to_json() const {
    std::vector<json> out;
    out.reserve(rows_);
    for (std::size_t r = 0; r < rows_; ++r) {
        if (const json* other = non_object(r)) {
            out.push_back(*other);
            continue;
        }
        json row = json::object();
        for (std::size_t c = 0; c < cols_.size(); ++c) {
            // Absent members are left out while null ones are written, so a row comes back with
            // the members it had.
            if (cols_[c].kinds[r] != CellKind::absent) row[names_[c]] = json_of(get(int(c), r));
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Copies only the words and kinds; texts stay shared. `keep` may be in any order or repeat a row,
// but each index must be below `rows_`.
Table Table::select(const std::vector<std::uint32_t>& keep) const {
    Table t = derived();
    t.names_ = names_;
    t.index_ = index_;
    t.rows_ = keep.size();
    t.cols_.resize(cols_.size());
    for (std::size_t c = 0; c < cols_.size(); ++c) {
        auto& dst = t.cols_[c];
        dst.resize(keep.size());
        const auto& src = cols_[c];
        for (std::size_t k = 0; k < keep.size(); ++k) {
            dst.values[k] = src.values[keep[k]];
            dst.kinds[k] = src.kinds[keep[k]];
        }
    }
    if (!non_object_.empty()) {
        t.non_object_.resize(keep.size());
        for (std::size_t k = 0; k < keep.size(); ++k) t.non_object_[k] = non_object_[keep[k]];
    }
    return t;
}

// `keep` must be strictly ascending. With {1,3}, row 1 moves to 0 and row 3 to 1, then the columns
// shrink to two. With {3,0}, row 0 would be overwritten before it was read.
void Table::retain(const std::vector<std::uint32_t>& keep) {
    // Ascending rows move only towards the front, so each column is compacted over itself.
    for (auto& col : cols_) {
        for (std::size_t k = 0; k < keep.size(); ++k) {
            col.values[k] = col.values[keep[k]];
            col.kinds[k] = col.kinds[keep[k]];
        }
        col.resize(keep.size());
    }
    if (!non_object_.empty()) {
        for (std::size_t k = 0; k < keep.size(); ++k) non_object_[k] = non_object_[keep[k]];
        non_object_.resize(keep.size());
    }
    rows_ = keep.size();
}

Table Table::project(const std::vector<std::string>& names) const& {
    Table copy = derived();
    // The row count is carried over by itself, so rows survive even if none of the names match.
    copy.rows_ = rows_;
    copy.non_object_ = non_object_;
    for (const auto& name : names) {
        int from = find(name);
        // Unknown names are skipped, and a repeated name keeps its first position.
        if (from < 0 || copy.find(name) >= 0) continue;
        copy.index_.emplace(name, int(copy.names_.size()));
        copy.names_.push_back(name);
        copy.cols_.push_back(cols_[std::size_t(from)]);
    }
    return copy;
}

// Moves the columns instead of copying them. The source keeps its names and row count but loses
// the moved cells, so it must not be read afterwards.
Table Table::project(const std::vector<std::string>& names) && {
    Table kept = derived();
    kept.rows_ = rows_;
    kept.non_object_ = std::move(non_object_);
    for (const auto& name : names) {
        int from = find(name);
        // The check for a repeated name must precede the move, since a second move would take an
        // emptied column.
        if (from < 0 || kept.find(name) >= 0) continue;
        kept.index_.emplace(name, int(kept.names_.size()));
        kept.names_.push_back(name);
        kept.cols_.push_back(std::move(cols_[std::size_t(from)]));
    }
    return kept;
}

template <typename T>
T* Table::ColumnAllocator<T>::allocate(std::size_t n) {
    // Without this test the multiplication could wrap round and allocate too little.
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return std::allocator<T>().allocate(n);
    // `aligned_alloc` is given a multiple of the alignment: 300,000 values take 2,400,000 bytes,
    // rounded up to 4,194,304.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without huge pages it still works
    return static_cast<T*>(p);
}

template <typename T>
void Table::ColumnAllocator<T>::deallocate(T* p, std::size_t n) {
    // Repeats the size test of `allocate` on the same `n`, so memory goes back to the allocator it
    // came from; the two tests must change together.
    if (n * sizeof(T) < kHugePage) std::allocator<T>().deallocate(p, n);
    else std::free(p);
}

// The member bodies are only in this source file, so both element types are instantiated here for
// code elsewhere that includes the header.
template struct Table::ColumnAllocator<std::uint64_t>;
template struct Table::ColumnAllocator<CellKind>;

}  // namespace quorin::plugin_engine
