// The table model every spreadsheet reader hands out: a sheet's used area as a grid of
// typed cells, plus the size caps that keep a hostile or broken file from exhausting
// memory, and the common workbook interface (xlsx and xls behind one call).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/regular_file.hpp"

namespace quorin::formats {

// Every reader failure. The text is short, Chinese where the user may see it, and
// never contains file contents.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The refusal of a workbook kept under a password, the same from every reader.
inline constexpr std::string_view kEncryptedWorkbookText = "工作簿已加密，请在表格程序中取消密码后另存再导入";

// Caps applied while reading. Going past one is a FormatError naming the cap, never a
// partial result.
struct ReadLimits {
    std::uint64_t max_file_bytes = 1ull << 30;    // the file on disk
    std::uint64_t max_part_bytes = 1ull << 30;    // one zip entry after inflating
    std::uint64_t max_zip_entries = 100000;       // entries in the zip directory
    std::uint64_t max_cells = 20000000;           // used-area cells of one sheet (also value cells seen)
    std::uint64_t max_strings = 20000000;         // shared strings of one workbook
    std::uint64_t max_csv_bytes = 256ull << 20;   // a CSV file on disk
    // All the text one read hands back, a shared string counted once per cell that shows
    // it: a small file must not unfold into gigabytes.
    std::uint64_t max_text_bytes = 256ull << 20;
};

// Opens an input file for reading, refusing a path that holds a NUL (the system would read
// a shorter one) and anything but a regular file (a FIFO or device would block the reader
// or never end), judged on the very file opened. A symbolic link to a regular file is fine.
core::RegularFile open_input_file(const std::filesystem::path& path);

enum class CellKind : std::uint8_t {
    empty,     // no value
    number,    // `number`; see `date_format`
    text,      // `text`
    boolean,   // `number` is 1 or 0
    error,     // `text` holds the error code, e.g. "#N/A"
    iso_date,  // a date or duration stored as ISO 8601 text, in `text`
};

// One cell. `text` stays valid while the Sheet it came from lives.
struct Cell {
    CellKind kind = CellKind::empty;
    bool date_format = false;  // a number shown with a date or time format (a serial date)
    double number = 0;
    std::string_view text;

    bool has_value() const { return kind != CellKind::empty; }
    bool is_date() const { return kind == CellKind::number && date_format; }
    bool boolean() const { return number != 0; }
};

// Texts stored back to back; cells refer to them by index.
class TextPool {
public:
    std::uint32_t add(std::string_view text);
    std::string_view get(std::uint32_t index) const {
        std::uint64_t begin = index == 0 ? 0 : ends_[index - 1];
        return std::string_view(bytes_).substr(begin, ends_[index] - begin);
    }
    std::size_t size() const { return ends_.size(); }
    void reserve_bytes(std::size_t n) { bytes_.reserve(n); }
    void shrink() { bytes_.shrink_to_fit(); ends_.shrink_to_fit(); }

private:
    std::string bytes_;
    std::vector<std::uint64_t> ends_;
};

// The used area of one worksheet: the smallest rectangle holding every cell with a
// value. `top()`/`left()` say where it starts in the worksheet (0-based: cell B3 is
// top 2, left 1); `at(r, c)` is relative to that corner.
class Sheet {
public:
    Sheet() = default;
    const std::string& name() const { return name_; }
    std::uint32_t top() const { return top_; }
    std::uint32_t left() const { return left_; }
    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    bool empty() const { return rows_ == 0; }
    Cell at(std::size_t row, std::size_t col) const;

private:
    friend class SheetBuilder;
    struct Slot {
        double number = 0;
        std::uint32_t text = 0;  // index into the local pool, or the shared pool with kSharedBit
        CellKind kind = CellKind::empty;
        bool date_format = false;
    };
    static constexpr std::uint32_t kSharedBit = 0x80000000u;

    std::string name_;
    std::uint32_t top_ = 0, left_ = 0;
    std::size_t rows_ = 0, cols_ = 0;
    // An empty slot is all zero bytes, so the grid comes zeroed from the system and a page of
    // it takes memory only once a cell is written there: a large sheet is built without
    // holding its cells twice over. A large grid is mapped on its own, with huge pages asked
    // for (a page fault per 4 KiB costs more than the cells written there), and goes back to
    // the system the moment the sheet is gone.
    template <typename T>
    struct ZeroedAllocator {
        using value_type = T;
        ZeroedAllocator() = default;
        template <typename U>
        ZeroedAllocator(const ZeroedAllocator<U>&) {}  // NOLINT: rebinding
        T* allocate(std::size_t n) {
            if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
            if (n * sizeof(T) >= kMappedBytes) return static_cast<T*>(map_zeroed(n * sizeof(T)));
            void* p = std::calloc(n, sizeof(T));
            if (!p) throw std::bad_alloc();
            return static_cast<T*>(p);
        }
        void deallocate(T* p, std::size_t n) {
            if (n * sizeof(T) >= kMappedBytes) unmap(p, n * sizeof(T));
            else std::free(p);
        }
        // Value-initialising a slot is a no-op: calloc's zero bytes already are an empty slot.
        template <typename U>
        void construct(U*) {}
        template <typename U, typename... A>
        void construct(U* p, A&&... args) { ::new (static_cast<void*>(p)) U(std::forward<A>(args)...); }
        bool operator==(const ZeroedAllocator&) const { return true; }
        bool operator!=(const ZeroedAllocator&) const { return false; }
    };
    static constexpr std::size_t kMappedBytes = std::size_t(2) << 20;
    static void* map_zeroed(std::size_t bytes);  // throws std::bad_alloc
    static void unmap(void* p, std::size_t bytes);
    std::vector<Slot, ZeroedAllocator<Slot>> grid_;
    TextPool local_;
    std::shared_ptr<const TextPool> shared_;
};

// A cell with a value and its worksheet column (0-based).
struct PlacedCell {
    static constexpr std::uint32_t kNotShared = 0xFFFFFFFFu;
    std::uint32_t col = 0;
    // When the text is one of the workbook's shared strings, its index there: a sink may
    // work out what it needs of a string once rather than for every cell showing it.
    std::uint32_t shared = kNotShared;
    Cell cell;
};

// Takes a worksheet's rows one at a time, top to bottom, each with its cells that hold a
// value, left to right. A row without such a cell is not handed over.
class RowSink {
public:
    virtual ~RowSink() = default;
    // The used area's first and last column, when they are known before the first row.
    virtual void columns(std::uint32_t left, std::uint32_t right) {
        (void)left;
        (void)right;
    }
    // One row (0-based); the cells and their texts are valid during the call only. Answering
    // false stops the reading.
    virtual bool row(std::uint32_t row, std::span<const PlacedCell> cells) = 0;
};

// Hands the rows of a sheet already read to `sink`; false when the sink stopped.
bool emit_rows(const Sheet& sheet, RowSink& sink);

// A workbook opened for reading. Not safe to use from two threads at once.
class Workbook {
public:
    virtual ~Workbook() = default;
    // Worksheet names in the workbook's own sheet order.
    virtual const std::vector<std::string>& sheet_names() const = 0;
    // Reads one worksheet whole; throws FormatError.
    virtual Sheet read_sheet(std::size_t index) = 0;
    // Hands one worksheet's rows to `sink` as they are read, under the same caps as
    // read_sheet, and answers true. Answers false part way when the sink stops or the
    // worksheet's cells are not stored in order (a row above one already read, a cell left
    // of or on one already read): the caller then starts again from read_sheet. By default
    // the sheet is read whole first.
    virtual bool read_rows(std::size_t index, RowSink& sink) { return emit_rows(read_sheet(index), sink); }
};

// Opens an xlsx or a legacy xls workbook, recognised by the file's content (not its
// name). Throws FormatError.
std::unique_ptr<Workbook> open_workbook(const std::filesystem::path& path, const ReadLimits& limits = {});
// The same of a file already opened (see open_input_file), read only through its descriptor.
std::unique_ptr<Workbook> open_workbook(core::RegularFile file, const ReadLimits& limits);

// The workbook's serial date or any number written the way a table shows it: the
// shortest decimal text that reads back as the same number, never with an exponent,
// without a decimal point when whole ("45292", "45292.5").
std::string plain_number_text(double value);

}  // namespace quorin::formats
