// The compact form in which the pipeline holds its rows: per field name one column of
// 8-byte values beside one byte of kind per row, texts kept in an arena shared by every table
// derived from the same input. JSON rows convert to it once per run and back once at the
// end; a loader that reads rows from elsewhere (a database statement) can fill it directly
// and skip JSON altogether:
//
//   Table t;
//   int qty = t.add_column("qty"), name = t.add_column("name");
//   std::size_t r = t.append_row();               // every member absent
//   t.set(qty, r, Cell::integer(5));
//   t.set(name, r, t.text("纯牛奶"));             // copied into the table's arena
//   std::vector<json> rows = t.to_json();
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace quorin::plugin_engine {

enum class CellKind : std::uint8_t { absent, null, boolean, integer, unsigned_integer, real, text, other };

// The bytes of a text cell, kept by the table (or by the JSON rows it borrows from). A cell
// refers to its text through one of these, so that every cell's value fits in 8 bytes and a
// text repeated over many rows is described once.
struct TextSpan {
    const char* data;
    std::size_t size;
};

// One member of one row, as a column gives it and takes it. `absent` means the row has no
// such member; `other` points at an array or object kept by the table.
struct Cell {
    union {
        std::int64_t i;
        std::uint64_t u;
        double d;
        bool b;
        const TextSpan* t;
        const json* j;
    };
    CellKind kind = CellKind::absent;

    Cell() : i(0) {}
    static Cell null() { Cell c; c.kind = CellKind::null; return c; }
    static Cell boolean(bool v) { Cell c; c.b = v; c.kind = CellKind::boolean; return c; }
    static Cell integer(std::int64_t v) { Cell c; c.i = v; c.kind = CellKind::integer; return c; }
    static Cell real(double v) { Cell c; c.d = v; c.kind = CellKind::real; return c; }

    std::string_view text() const { return {t->data, t->size}; }
};
static_assert(sizeof(Cell::i) == 8 && sizeof(Cell::t) <= 8 && sizeof(Cell::j) <= 8 && sizeof(Cell::d) == 8,
              "a cell's value is one 8-byte word");

// The numeric reading of a cell (the same rule as `json_number`).
std::optional<double> cell_number_of(const Cell& c);
// The compact JSON text of a cell, a text being itself and null or absent the empty text.
std::string cell_value_text(const Cell& c);

class Table {
public:
    Table();

    // Rows from JSON. Texts, arrays and objects are referenced, not copied: `rows` must
    // outlive the table and every table derived from it.
    static Table borrow(const std::vector<json>& rows);
    std::vector<json> to_json() const;

    std::size_t rows() const { return rows_; }
    std::size_t columns() const { return names_.size(); }
    const std::string& name(std::size_t col) const { return names_[col]; }
    int find(std::string_view name) const;
    // The column of that name, added (absent in every row) when missing.
    int add_column(std::string_view name);
    // Appends a row with every member absent and returns its index.
    std::size_t append_row();
    // Appends a row whose members are `cells`, one for each column in order.
    std::size_t append_row(std::span<const Cell> cells);
    // Room for `n` rows in every column, so appending them moves nothing; the memory is
    // not touched before the rows are.
    void reserve(std::size_t n);
    // Removes every row, keeping the columns, their room and the texts kept so far.
    void clear_rows();

    Cell get(int col, std::size_t row) const {
        const Column& c = cols_[std::size_t(col)];
        Cell cell;
        std::memcpy(&cell.i, &c.values[row], sizeof cell.i);
        cell.kind = c.kinds[row];
        return cell;
    }
    void set(int col, std::size_t row, const Cell& cell) {
        Column& c = cols_[std::size_t(col)];
        std::memcpy(&c.values[row], &cell.i, sizeof cell.i);
        c.kinds[row] = cell.kind;
    }
    // A row that is not a JSON object (it then has no members), or nullptr.
    const json* non_object(std::size_t row) const { return non_object_.empty() ? nullptr : non_object_[row]; }

    // A text cell whose bytes the table keeps; an empty text keeps none.
    Cell text(std::string_view s);
    // A cell for any JSON value, copies kept by the table.
    Cell cell_of(const json& v);
    json json_of(const Cell& c) const;

    // A table with the same storage and no rows or columns, for a step's result.
    Table derived() const;
    // The rows `keep` of this table, in that order.
    Table select(const std::vector<std::uint32_t>& keep) const;
    // Keeps only the rows `keep` (ascending), in place: no column is copied.
    void retain(const std::vector<std::uint32_t>& keep);
    // Every row with only the members named (those the table has), in that order.
    Table project(const std::vector<std::string>& names) const&;
    Table project(const std::vector<std::string>& names) &&;

private:
    struct Storage;
    static Cell borrowed_cell(const json& v, Storage& store);
    std::shared_ptr<Storage> store_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, int> index_;
    // A column of a million rows is written once page by page; asking for huge pages for the
    // large ones spares most of the page faults, which on a virtual machine cost more than
    // writing the cells.
    template <typename T>
    struct ColumnAllocator {
        using value_type = T;
        static constexpr std::size_t kHugePage = std::size_t(2) << 20;
        ColumnAllocator() = default;
        template <typename U>
        ColumnAllocator(const ColumnAllocator<U>&) {}  // NOLINT: rebinding
        T* allocate(std::size_t n);
        void deallocate(T* p, std::size_t n);
        bool operator==(const ColumnAllocator&) const { return true; }
        bool operator!=(const ColumnAllocator&) const { return false; }
    };
    // A cell's value is its union's 8 bytes, copied as they are: aligned words whatever the
    // member, and the kind beside them.
    struct Column {
        std::vector<std::uint64_t, ColumnAllocator<std::uint64_t>> values;
        std::vector<CellKind, ColumnAllocator<CellKind>> kinds;
        explicit Column(std::size_t rows = 0) : values(rows), kinds(rows, CellKind::absent) {}
        void reserve(std::size_t n) { values.reserve(n); kinds.reserve(n); }
        void resize(std::size_t n) { values.resize(n); kinds.resize(n, CellKind::absent); }
    };
    std::vector<Column> cols_;
    std::vector<const json*> non_object_;  // empty while every row is an object
    std::size_t rows_ = 0;
};

}  // namespace quorin::plugin_engine
