/*
 * Turns the cells a spreadsheet reader finds into a compact grid and reads them back.
 * open_workbook picks the reader from the file's first bytes; a reader can then feed the
 * SheetBuilder add methods, which charge cells and text to the CellBudget and queue them through
 * push(). finish() sizes the grid from the area the budget tracked and places the queue in it.
 * Sheet::at and emit_rows read the result, resolving text from the sheet's own pool or the shared
 * one.
 */
#include "formats/sheet.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "core/atomic_file.hpp"
#include "formats/sheet_builder.hpp"

#include "formats/xls_reader.hpp"
#include "formats/xlsx_reader.hpp"

namespace quorin::formats {

// Only the end offset is kept, since a text begins where the one before it ends: adding "ab" and
// then "cde" stores ends 2 and 5, so index 1 covers bytes 2 to 4.
std::uint32_t TextPool::add(std::string_view text) {
    bytes_.append(text);
    ends_.push_back(bytes_.size());
    return static_cast<std::uint32_t>(ends_.size() - 1);
}

Cell Sheet::at(std::size_t row, std::size_t col) const {
    Cell cell;
    if (row >= rows_ || col >= cols_) return cell;
    const Slot& s = grid_[row * cols_ + col];
    cell.kind = s.kind;
    cell.date_format = s.date_format;
    cell.number = s.number;
    if (s.kind == CellKind::text || s.kind == CellKind::error || s.kind == CellKind::iso_date) {
        // The top bit says which pool the index belongs to: 0x80000005 is entry 5 of the shared
        // pool, while 5 is entry 5 of the local one.
        cell.text = (s.text & kSharedBit) ? shared_->get(s.text & ~kSharedBit) : local_.get(s.text);
    }
    return cell;
}

void* Sheet::map_zeroed(std::size_t bytes) {
    // Anonymous pages arrive zero-filled, which ZeroedAllocator relies on because its no-argument
    // construct() writes nothing.
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only
    return p;
}

void Sheet::unmap(void* p, std::size_t bytes) { ::munmap(p, bytes); }

FormatError CellBudget::cells_over_limit() const {
    return FormatError("工作表超过 " + std::to_string(limits_.max_cells) + " 个单元格上限");
}

void CellBudget::check_area() const {
    // With no cell counted, the minimums still hold their largest value and the subtraction in
    // area_rows() would wrap.
    if (empty()) return;
    // A few cells can span a huge area: values at row 0, column 0 and at row 999,999, column 99
    // are two cells but need 100,000,000 slots.
    if (area_rows() * area_cols() > limits_.max_cells) {
        throw FormatError("工作表使用区域超过 " + std::to_string(limits_.max_cells) + " 个单元格上限");
    }
}

FormatError text_over_limit(const ReadLimits& limits) {
    return FormatError("表格文本超过 " + size_limit_text(limits.max_text_bytes) + " 上限");
}

// The budget keeps limits by reference, so it must outlive the builder; shared may be null, as the
// xls reader passes it.
SheetBuilder::SheetBuilder(std::string name, std::shared_ptr<const TextPool> shared, const ReadLimits& limits)
    : budget_(limits) {
    sheet_.name_ = std::move(name);
    sheet_.shared_ = std::move(shared);
}

void SheetBuilder::push(std::uint32_t row, std::uint32_t col, const Sheet::Slot& slot) {
    // Counted before it is stored, so a cell past the cap throws without growing the queue.
    budget_.count_cell(row, col);
    if (pending_.empty() || pending_.back().size() == kBlock) {
        pending_.emplace_back();
        pending_.back().reserve(kBlock);
    }
    pending_.back().push_back({row, col, slot});
}

void SheetBuilder::add_number(std::uint32_t row, std::uint32_t col, double value, bool date_format) {
    Sheet::Slot s;
    s.kind = CellKind::number;
    s.number = value;
    s.date_format = date_format;
    push(row, col, s);
}

void SheetBuilder::add_boolean(std::uint32_t row, std::uint32_t col, bool value) {
    Sheet::Slot s;
    s.kind = CellKind::boolean;
    s.number = value ? 1 : 0;
    push(row, col, s);
}

void SheetBuilder::add_text(std::uint32_t row, std::uint32_t col, std::string_view text) {
    Sheet::Slot s;
    // Charged first, so text past the cap does not enter the pool.
    budget_.count_text(text.size());
    s.kind = CellKind::text;
    s.text = sheet_.local_.add(text);
    push(row, col, s);
}

void SheetBuilder::add_shared_text(std::uint32_t row, std::uint32_t col, std::uint32_t index) {
    Sheet::Slot s;
    if (sheet_.shared_ && index < sheet_.shared_->size()) budget_.count_text(sheet_.shared_->get(index).size());
    s.kind = CellKind::text;
    s.text = index | Sheet::kSharedBit;
    push(row, col, s);
}

void SheetBuilder::add_error(std::uint32_t row, std::uint32_t col, std::string_view code) {
    Sheet::Slot s;
    budget_.count_text(code.size());
    s.kind = CellKind::error;
    s.text = sheet_.local_.add(code);
    push(row, col, s);
}

void SheetBuilder::add_iso_date(std::uint32_t row, std::uint32_t col, std::string_view text) {
    Sheet::Slot s;
    budget_.count_text(text.size());
    s.kind = CellKind::iso_date;
    s.text = sheet_.local_.add(text);
    push(row, col, s);
}

Sheet SheetBuilder::finish() {
    if (pending_.empty()) {
        sheet_.local_ = TextPool();
        return std::move(sheet_);
    }
    // Must come before the resize, which would otherwise ask for a grid of unchecked size.
    budget_.check_area();
    const std::uint32_t top = budget_.top(), left = budget_.left();
    const std::size_t cols = budget_.area_cols();
    sheet_.top_ = top;
    sheet_.left_ = left;
    sheet_.rows_ = budget_.area_rows();
    sheet_.cols_ = cols;
    static_assert(std::is_trivially_copyable_v<Sheet::Slot> && CellKind::empty == CellKind{},
                  "an all-zero slot is an empty cell");
    sheet_.grid_.resize(sheet_.rows_ * cols);  // zero pages, taken only where cells land
    for (auto& block : pending_) {
        for (const Pending& p : block) {
            // Placement follows arrival order, which is what lets a later cell overwrite an
            // earlier one. With top 2, left 1 and 3 columns, worksheet row 4, column 2 lands in
            // slot (4 - 2) * 3 + (2 - 1) = 7.
            sheet_.grid_[std::size_t(p.row - top) * cols + (p.col - left)] = p.slot;
        }
        Block().swap(block);  // given back as soon as it is placed
    }
    std::vector<Block>().swap(pending_);
    sheet_.local_.shrink();
    // The sheet is moved out of the builder, so finish() is to be called once, after the last add.
    return std::move(sheet_);
}

bool emit_rows(const Sheet& sheet, RowSink& sink) {
    if (sheet.empty()) return true;
    sink.columns(sheet.left(), std::uint32_t(sheet.left() + sheet.cols() - 1));
    std::vector<PlacedCell> cells;
    for (std::size_t r = 0; r < sheet.rows(); ++r) {
        cells.clear();
        for (std::size_t c = 0; c < sheet.cols(); ++c) {
            Cell cell = sheet.at(r, c);
            if (cell.has_value()) cells.push_back({std::uint32_t(sheet.left() + c), PlacedCell::kNotShared, cell});
        }
        if (!cells.empty() && !sink.row(std::uint32_t(sheet.top() + r), cells)) return false;
    }
    return true;
}

std::string plain_number_text(double value) {
    if (!std::isfinite(value)) return "";
    if (value == 0) return "0";  // also -0
    // Fixed notation without a precision is the shortest text that reads back as the
    // same double, and it never uses an exponent.
    char buf[400];
    // The longest results fit the buffer: the largest double has 309 digits, and 5e-324 takes 326
    // characters, "0." followed by 324 decimals.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return "";
    return std::string(buf, p);
}

core::RegularFile open_input_file(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) throw FormatError("文件路径无效");
    auto file = core::open_regular_file(path);
    if (file.open_error) throw FormatError("无法打开文件：" + core::os_error_text(file.open_error));
    if (!file.fd) throw FormatError("不是普通文件");
    return file;
}

std::unique_ptr<Workbook> open_workbook(const std::filesystem::path& path, const ReadLimits& limits) {
    return open_workbook(open_input_file(path), limits);
}

std::unique_ptr<Workbook> open_workbook(core::RegularFile file, const ReadLimits& limits) {
    unsigned char head[8] = {};
    std::size_t got = 0;
    while (got < sizeof head) {
        // Read at its offset, leaving the descriptor at the start for the reader.
        ssize_t n = ::pread(file.fd.get(), head + got, sizeof head - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FormatError("读取文件失败：" + core::os_error_text(errno));
        // End of file: a shorter file leaves got below 8, which is why the signature checks test
        // got before comparing.
        if (n == 0) break;
        got += std::size_t(n);
    }
    static const unsigned char kZip[4] = {'P', 'K', 3, 4};
    static const unsigned char kZipEmpty[4] = {'P', 'K', 5, 6};
    static const unsigned char kOle[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (got >= 4 && (std::equal(kZip, kZip + 4, head) || std::equal(kZipEmpty, kZipEmpty + 4, head))) {
        return std::make_unique<XlsxWorkbook>(std::move(file), limits);
    }
    if (got == 8 && std::equal(kOle, kOle + 8, head)) {
        return std::make_unique<XlsWorkbook>(std::move(file), limits);
    }
    throw FormatError("不是 xlsx 或 xls 工作簿");
}

}  // namespace quorin::formats
