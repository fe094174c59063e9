// Collects the cells a reader finds, in any order, and turns them into a Sheet whose
// grid covers exactly the used area. Shared by the xlsx and xls readers.
#pragma once
#include <limits>

#include "core/text.hpp"
#include "formats/sheet.hpp"

namespace quorin::formats {

using core::size_limit_text;

// The refusal of a read whose text passes ReadLimits::max_text_bytes.
FormatError text_over_limit(const ReadLimits& limits);

// The caps a sheet's cells count against as they are read, and the area they cover.
class CellBudget {
public:
    explicit CellBudget(const ReadLimits& limits) : limits_(limits) {}
    // A cell with a value; throws past ReadLimits::max_cells.
    void count_cell(std::uint32_t row, std::uint32_t col) {
        if (cells_ >= limits_.max_cells) throw cells_over_limit();
        ++cells_;
        if (row < min_row_) min_row_ = row;
        if (row > max_row_) max_row_ = row;
        if (col < min_col_) min_col_ = col;
        if (col > max_col_) max_col_ = col;
    }
    // Text handed back; throws past ReadLimits::max_text_bytes.
    void count_text(std::size_t bytes) {
        text_bytes_ += bytes;
        if (text_bytes_ > limits_.max_text_bytes) throw text_over_limit(limits_);
    }
    bool empty() const { return cells_ == 0; }
    // The used area's size; throws when it passes ReadLimits::max_cells.
    std::uint64_t area_rows() const { return std::uint64_t(max_row_) - min_row_ + 1; }
    std::uint64_t area_cols() const { return std::uint64_t(max_col_) - min_col_ + 1; }
    void check_area() const;
    std::uint32_t top() const { return min_row_; }
    std::uint32_t left() const { return min_col_; }

private:
    FormatError cells_over_limit() const;

    const ReadLimits& limits_;
    std::uint64_t cells_ = 0;
    std::uint64_t text_bytes_ = 0;
    std::uint32_t min_row_ = std::numeric_limits<std::uint32_t>::max(), max_row_ = 0;
    std::uint32_t min_col_ = std::numeric_limits<std::uint32_t>::max(), max_col_ = 0;
};

class SheetBuilder {
public:
    SheetBuilder(std::string name, std::shared_ptr<const TextPool> shared, const ReadLimits& limits);

    // Rows and columns are 0-based worksheet coordinates. A later cell at the same
    // place replaces an earlier one.
    void add_number(std::uint32_t row, std::uint32_t col, double value, bool date_format);
    void add_boolean(std::uint32_t row, std::uint32_t col, bool value);
    void add_text(std::uint32_t row, std::uint32_t col, std::string_view text);
    void add_shared_text(std::uint32_t row, std::uint32_t col, std::uint32_t index);
    void add_error(std::uint32_t row, std::uint32_t col, std::string_view code);
    void add_iso_date(std::uint32_t row, std::uint32_t col, std::string_view text);
    // Cells come in any order: a builder never stops a read.
    bool stopped() const { return false; }

    Sheet finish();

private:
    struct Pending {
        std::uint32_t row;
        std::uint32_t col;
        Sheet::Slot slot;
    };
    void push(std::uint32_t row, std::uint32_t col, const Sheet::Slot& slot);

    Sheet sheet_;
    CellBudget budget_;
    // Cells in arrival order, in blocks of kBlock: one growing vector would copy every cell
    // again each time it doubles, which took much of the reading time of a large sheet. A
    // block is mapped on its own like a large grid (huge pages asked for, unmapped when
    // placed), so it neither costs a page fault per 4 KiB nor raises the allocator's mmap
    // threshold for the next large sheet.
    using Block = std::vector<Pending, Sheet::ZeroedAllocator<Pending>>;
    static constexpr std::size_t kBlock = (Sheet::kMappedBytes + sizeof(Pending) - 1) / sizeof(Pending);
    std::vector<Block> pending_;
};

}  // namespace quorin::formats
