// Collects the cells a reader finds, in any order, and turns them into a Sheet whose
// grid covers exactly the used area. Shared by the xlsx and xls readers.
#pragma once
#include <limits>

#include "formats/sheet.hpp"

namespace quorin::formats {

// "256 MB", or a byte count when the cap is not whole megabytes; for cap messages.
std::string size_limit_text(std::uint64_t bytes);

// The refusal of a read whose text passes ReadLimits::max_text_bytes.
FormatError text_over_limit(const ReadLimits& limits);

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

    Sheet finish();

private:
    struct Pending {
        std::uint32_t row;
        std::uint32_t col;
        Sheet::Slot slot;
    };
    void push(std::uint32_t row, std::uint32_t col, const Sheet::Slot& slot);
    void count_text(std::size_t bytes);

    Sheet sheet_;
    const ReadLimits& limits_;
    // Cells in arrival order, in blocks of kBlock: one growing vector would copy every cell
    // again each time it doubles, which took much of the reading time of a large sheet. A
    // block is mapped on its own like a large grid (huge pages asked for, unmapped when
    // placed), so it neither costs a page fault per 4 KiB nor raises the allocator's mmap
    // threshold for the next large sheet.
    using Block = std::vector<Pending, Sheet::ZeroedAllocator<Pending>>;
    static constexpr std::size_t kBlock = (Sheet::kMappedBytes + sizeof(Pending) - 1) / sizeof(Pending);
    std::vector<Block> pending_;
    std::uint64_t cells_ = 0;
    std::uint64_t text_bytes_ = 0;
    std::uint32_t min_row_ = std::numeric_limits<std::uint32_t>::max(), max_row_ = 0;
    std::uint32_t min_col_ = std::numeric_limits<std::uint32_t>::max(), max_col_ = 0;
};

}  // namespace quorin::formats
