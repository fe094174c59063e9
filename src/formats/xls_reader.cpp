#include "formats/xls_reader.hpp"

#include <freexl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fstream>
#include <iterator>
#include <unordered_map>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "formats/biff_scan.hpp"
#include "formats/number_format.hpp"
#include "formats/sheet_builder.hpp"
#include "platform/child_process.hpp"

namespace quorin::formats {

namespace {

std::string freexl_text(int code) {
    switch (code) {
        case FREEXL_FILE_NOT_FOUND: return "无法打开文件";
        case FREEXL_INSUFFICIENT_MEMORY: return "内存不足";
        case FREEXL_INVALID_CFBF_HEADER:
        case FREEXL_CFBF_INVALID_SIGNATURE:
        case FREEXL_CFBF_INVALID_SECTOR_SIZE: return "不是有效的 xls 文件";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "xls 文件中没有工作簿";
        // Text that does not convert from the code page the workbook declares is damage (a
        // crafted record can even drive FreeXL's conversion past its buffer); a code page
        // the system cannot convert at all is not.
        case FREEXL_INVALID_CHARACTER: return "xls 文件已损坏（文字不符合其字符集）";
        case FREEXL_UNSUPPORTED_CHARSET: return "xls 文件的字符集无法转换";
        case FREEXL_CRAFTED_FILE: return "xls 文件已损坏";
        default: return "xls 文件已损坏（FreeXL " + std::to_string(code) + "）";
    }
}

bool read_digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + unsigned(s[i] - '0');
    }
    return true;
}

// "YYYY-MM-DD" into the serial day number of the workbook's date system.
bool date_serial(std::string_view s, bool date1904, double& serial) {
    unsigned y, m, d;
    if (!read_digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !read_digits(s, 5, 2, m) || s[7] != '-' ||
        !read_digits(s, 8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31) {
        return false;
    }
    long long days = core::days_from_civil(y, m, d);
    if (date1904) {
        serial = double(days - core::days_from_civil(1904, 1, 1));
    } else if (days < core::days_from_civil(1900, 3, 1)) {
        // Serial 60 is the 29th of February 1900 that never was; dates before it count from the 31st of December 1899.
        serial = double(days - core::days_from_civil(1899, 12, 31));
    } else {
        serial = double(days - core::days_from_civil(1899, 12, 30));
    }
    return true;
}

// "HH:MM:SS" into the fraction of a day.
bool time_fraction(std::string_view s, double& fraction) {
    unsigned h, m, sec;
    if (!read_digits(s, 0, 2, h) || s.size() < 8 || s[2] != ':' || !read_digits(s, 3, 2, m) || s[5] != ':' ||
        !read_digits(s, 6, 2, sec)) {
        return false;
    }
    fraction = double(h * 3600 + m * 60 + sec) / 86400.0;
    return true;
}

// The code pages FreeXL converts from (its Mac Roman needs a converter name the system's
// iconv does not know).
bool freexl_converts(unsigned page) {
    switch (page) {
        case 367: case 437: case 720: case 737: case 775: case 850: case 852: case 855: case 857: case 858:
        case 860: case 861: case 862: case 863: case 864: case 865: case 866: case 869: case 874:
        case 932: case 936: case 949: case 950: case 1200:
        case 1250: case 1251: case 1252: case 1253: case 1254: case 1255: case 1256: case 1257: case 1258:
        case 1361:
            return true;
        default:
            return false;
    }
}

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FormatError("无法打开文件");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw FormatError("读取文件失败");
    return bytes;
}

// ---------------------------------------------------------------- the child's side
// What the child hands back, as frames of little-endian fields:
//   'S' u32 n, name[n]                      a worksheet begins
//   'N' u32 row, u32 col, u8 date, f64 v     a number (date: a serial date or time)
//   'T' u32 row, u32 col, u32 n, text[n]     a text
//   'B' u32 row, u32 col, u8 v               a truth value
//   'R' u32 row, u32 col, u32 n, text[n]     an error, as the spreadsheet shows it ("#DIV/0!")
//   'E'                                      the end of the workbook
//   'X' u32 n, text[n]                       the file was refused, with the reason

class FrameWriter {
public:
    explicit FrameWriter(int fd) : fd_(fd) {}
    void u8(unsigned v) { buf_.push_back(char(v)); }
    void u32(std::uint32_t v) { put(&v, 4); }
    void f64(double v) { put(&v, 8); }
    void text(std::string_view t) {
        u32(std::uint32_t(t.size()));
        put(t.data(), t.size());
    }
    bool flush() {
        if (!core::write_all(fd_, buf_)) return false;
        buf_.clear();
        return true;
    }
    void drop() { buf_.clear(); }

private:
    void put(const void* p, std::size_t n) {
        buf_.append(static_cast<const char*>(p), n);
        if (buf_.size() >= (1u << 20) && !flush()) throw FormatError("");
    }
    int fd_;
    std::string buf_;
};

class FreeXl {
public:
    FreeXl() = default;
    FreeXl(const FreeXl&) = delete;
    FreeXl& operator=(const FreeXl&) = delete;
    ~FreeXl() {
        if (h) freexl_close(h);
    }
    const void* h = nullptr;
};

// A workbook declaring a code page FreeXL cannot convert is handed to it as a copy that
// declares UTF-16, which is what a BIFF8 workbook's text is whatever it declares (Excel for
// the Mac writes its own); FreeXL would otherwise give up on the whole workbook. A code page
// it knows is left alone: some writers store 8-bit text in that code page (GBK among them)
// and FreeXL reads it so. Answers the path FreeXL is to open; `copy` keeps the copy open.
std::filesystem::path path_for_freexl(const std::filesystem::path& path, std::string& bytes, const BiffScan& scan,
                                      core::UniqueFd& copy) {
    if (!scan.biff8 || !scan.code_page || freexl_converts(*scan.code_page)) return path;
    // The two bytes patched are the very bytes the record walk read as the code page.
    const unsigned page = *scan.code_page;
    for (int i = 0; i < 2; ++i) {
        const auto at = scan.code_page_at[i];
        if (at >= bytes.size() || static_cast<unsigned char>(bytes[std::size_t(at)]) != ((page >> (8 * i)) & 0xFF)) {
            throw FormatError("xls 文件已损坏（复合文件结构）");
        }
    }
    bytes[std::size_t(scan.code_page_at[0])] = char(1200 & 0xFF);
    bytes[std::size_t(scan.code_page_at[1])] = char(1200 >> 8);
    copy = core::UniqueFd(::memfd_create("xls", MFD_CLOEXEC));
    if (copy.get() < 0 || !core::write_all(copy.get(), bytes)) throw FormatError("无法读取 xls 文件：内存不足");
    return "/proc/self/fd/" + std::to_string(copy.get());
}

// FreeXL sets aside room for every cell of every sheet when it opens a workbook, so the
// sizes the sheets declare are checked first, from a metadata-only open.
void check_declared_size(const std::filesystem::path& freexl_path, const ReadLimits& limits) {
    FreeXl info;
    int rc = freexl_open_info(freexl_path.c_str(), &info.h);
    if (rc != FREEXL_OK) throw FormatError(freexl_text(rc));
    unsigned int count = 0;
    std::uint64_t cells = 0;
    if (freexl_get_info(info.h, FREEXL_BIFF_SHEET_COUNT, &count) == FREEXL_OK) {
        for (unsigned int i = 0; i < count; ++i) {
            unsigned int rows = 0;
            unsigned short cols = 0;
            if (freexl_select_active_worksheet(info.h, static_cast<unsigned short>(i)) == FREEXL_OK &&
                freexl_worksheet_dimensions(info.h, &rows, &cols) == FREEXL_OK) {
                cells += std::uint64_t(rows) * cols;
            }
        }
    }
    if (cells > limits.max_cells) {
        throw FormatError("工作簿使用区域超过 " + std::to_string(limits.max_cells) + " 个单元格上限");
    }
}

// The cells FreeXL reads in the active worksheet, `rows` by `cols`.
void write_cells(const void* book, unsigned int rows, unsigned short cols, bool date1904, FrameWriter& out) {
    for (unsigned int r = 0; r < rows; ++r) {
        for (unsigned short c = 0; c < cols; ++c) {
            FreeXL_CellValue v;
            int rc = freexl_get_cell_value(book, r, c, &v);
            if (rc != FREEXL_OK) throw FormatError(freexl_text(rc));
            auto number = [&](double value, bool date) {
                out.u8('N');
                out.u32(r);
                out.u32(c);
                out.u8(date);
                out.f64(value);
            };
            auto text = [&](std::string_view t) {
                out.u8('T');
                out.u32(r);
                out.u32(c);
                out.text(t);
            };
            switch (v.type) {
                case FREEXL_CELL_INT: number(double(v.value.int_value), false); break;
                case FREEXL_CELL_DOUBLE: number(v.value.double_value, false); break;
                case FREEXL_CELL_TEXT:
                case FREEXL_CELL_SST_TEXT: text(v.value.text_value ? v.value.text_value : ""); break;
                case FREEXL_CELL_DATE:
                case FREEXL_CELL_DATETIME:
                case FREEXL_CELL_TIME: {
                    std::string_view t = v.value.text_value ? v.value.text_value : "";
                    double serial = 0, fraction = 0;
                    bool ok = false;
                    if (v.type == FREEXL_CELL_TIME) {
                        ok = time_fraction(t, fraction);
                    } else {
                        ok = date_serial(t, date1904, serial);
                        if (ok && v.type == FREEXL_CELL_DATETIME) ok = t.size() >= 19 && time_fraction(t.substr(11), fraction);
                    }
                    if (ok) number(serial + fraction, true);
                    else text(t);
                    break;
                }
                default: break;  // FREEXL_CELL_NULL
            }
        }
    }
}

void write_formulas(const std::vector<FormulaResult>& formulas, FrameWriter& out) {
    for (const auto& f : formulas) {
        out.u8(std::uint8_t(f.kind));
        out.u32(f.row);
        out.u32(f.col);
        if (f.kind == 'N') {
            out.u8(f.date);
            out.f64(f.number);
        } else if (f.kind == 'B') {
            out.u8(f.number != 0);
        } else {
            out.text(f.text);
        }
    }
}

// Runs in the child: the whole workbook through FreeXL, out as frames.
void write_workbook(const std::filesystem::path& path, const ReadLimits& limits, FrameWriter& out) {
    std::string bytes = read_whole(path);
    const BiffScan scan = scan_biff(bytes);
    if (scan.encrypted) throw FormatError(std::string(kEncryptedWorkbookText));
    // No spreadsheet program writes two sheet entries for the same records, and FreeXL's
    // time grows with the entries times the records they name.
    if (scan.formulas.size() < scan.sheets.size()) throw FormatError("xls 文件已损坏（多个工作表指向同一数据）");
    core::UniqueFd copy;
    const std::filesystem::path freexl_path = path_for_freexl(path, bytes, scan, copy);
    std::string().swap(bytes);
    check_declared_size(freexl_path, limits);

    FreeXl book;
    int rc = freexl_open(freexl_path.c_str(), &book.h);
    if (rc != FREEXL_OK) throw FormatError(freexl_text(rc));
    unsigned int info = 0;
    if (freexl_get_info(book.h, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED) {
        throw FormatError(std::string(kEncryptedWorkbookText));
    }
    bool date1904 = freexl_get_info(book.h, FREEXL_BIFF_DATEMODE, &info) == FREEXL_OK && info == FREEXL_BIFF_DATEMODE_1904;
    unsigned int count = 0;
    if (freexl_get_info(book.h, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) count = 0;
    // Every workbook Excel writes has a worksheet; none at all means FreeXL could not follow it.
    if (count == 0) throw FormatError("xls 文件已损坏（没有工作表）");
    // The formula results of a worksheet, found by its name (by its place among the
    // worksheets when FreeXL spells the name otherwise). Records that several entries name
    // give their results to the first of them only: they are one sheet's cells.
    std::unordered_map<std::string_view, std::size_t> by_name;
    for (std::size_t i = 0; i < scan.sheets.size(); ++i) by_name.emplace(scan.sheets[i].name, i);
    std::vector<bool> given(scan.formulas.size());
    for (unsigned int i = 0; i < count; ++i) {
        const char* name = nullptr;
        if (freexl_get_worksheet_name(book.h, static_cast<unsigned short>(i), &name) != FREEXL_OK) {
            throw FormatError("xls 文件已损坏（工作表名称）");
        }
        rc = freexl_select_active_worksheet(book.h, static_cast<unsigned short>(i));
        unsigned int rows = 0;
        unsigned short cols = 0;
        if (rc == FREEXL_OK) rc = freexl_worksheet_dimensions(book.h, &rows, &cols);
        if (rc != FREEXL_OK) throw FormatError(freexl_text(rc));
        const std::string_view sheet_name = name ? name : "";
        out.u8('S');
        out.text(sheet_name);
        write_cells(book.h, rows, cols, date1904, out);
        auto found = by_name.find(sheet_name);
        const std::size_t entry = found != by_name.end() ? found->second : i;
        if (entry < scan.sheets.size() && !given[scan.sheets[entry].results]) {
            given[scan.sheets[entry].results] = true;
            write_formulas(scan.formulas[scan.sheets[entry].results], out);
        }
    }
    out.u8('E');
}

int child_main(const std::filesystem::path& path, const ReadLimits& limits, int fd) {
    FrameWriter out(fd);
    try {
        write_workbook(path, limits, out);
    } catch (const FormatError& e) {
        out.drop();
        out.u8('X');
        out.text(e.what());
    }
    return out.flush() ? 0 : 1;
}

// ---------------------------------------------------------------- the program's side

class FrameReader {
public:
    explicit FrameReader(std::string_view in) : in_(in) {}
    bool done() const { return in_.empty(); }
    unsigned u8() {
        need(1);
        unsigned v = static_cast<unsigned char>(in_[0]);
        in_.remove_prefix(1);
        return v;
    }
    std::uint32_t u32() {
        std::uint32_t v;
        take(&v, 4);
        return v;
    }
    double f64() {
        double v;
        take(&v, 8);
        return v;
    }
    std::string_view text() {
        std::uint32_t n = u32();
        need(n);
        auto t = in_.substr(0, n);
        in_.remove_prefix(n);
        return t;
    }

private:
    void need(std::size_t n) const {
        if (in_.size() < n) throw FormatError("xls 文件已损坏");
    }
    void take(void* p, std::size_t n) {
        need(n);
        std::memcpy(p, in_.data(), n);
        in_.remove_prefix(n);
    }
    std::string_view in_;
};

}  // namespace

// FreeXL can be driven past its buffers by a crafted file (and leaks on some), so it only
// ever sees a file in a forked copy of the program with a memory and time limit; whatever
// goes wrong there is answered as a damaged file.
XlsWorkbook::XlsWorkbook(const std::filesystem::path& path, const ReadLimits& limits)
    : XlsWorkbook(open_input_file(path), limits) {}

XlsWorkbook::XlsWorkbook(core::RegularFile file, const ReadLimits& limits) : limits_(limits) {
    const auto size = file.size;
    // FreeXL opens files by name only: it is given the descriptor's own name in the copy,
    // which keeps that descriptor open, so it reads the very file that was opened.
    const std::filesystem::path path = "/proc/self/fd/" + std::to_string(file.fd.get());
    if (size > limits_.max_file_bytes) {
        throw FormatError("文件超过 " + size_limit_text(limits_.max_file_bytes) + " 上限");
    }
    platform::ForkRequest request;
    request.work = [&](int fd) { return child_main(path, limits, fd); };
    request.keep_fd = file.fd.get();
    request.memory_bytes = std::size_t(2) << 30;
    request.timeout_ms = 120000;
    // Frames cost at most 22 bytes a cell besides the text itself.
    request.max_output_bytes = std::size_t(limits_.max_text_bytes + limits_.max_cells * 22 + (1u << 20));
    auto result = platform::run_forked(request);
    if (!result.started) throw FormatError("无法读取 xls 文件：" + result.start_error);
    if (!result.ok()) {
        if (!result.err.empty()) throw text_over_limit(limits_);
        throw FormatError("xls 文件已损坏");
    }

    FrameReader in(result.out);
    std::uint64_t text_bytes = 0;
    std::optional<SheetBuilder> sheet;
    auto finish_sheet = [&] {
        if (sheet) sheets_.push_back(sheet->finish());
        sheet.reset();
    };
    for (;;) {
        unsigned kind = in.u8();
        if (kind == 'E') break;
        if (kind == 'X') throw FormatError(std::string(in.text()));
        if (kind == 'S') {
            finish_sheet();
            names_.emplace_back(in.text());
            sheet.emplace(names_.back(), nullptr, limits_);
            continue;
        }
        if (!sheet || (kind != 'N' && kind != 'T' && kind != 'B' && kind != 'R')) throw FormatError("xls 文件已损坏");
        std::uint32_t row = in.u32(), col = in.u32();
        if (kind == 'N') {
            bool date = in.u8() != 0;
            sheet->add_number(row, col, in.f64(), date);
        } else if (kind == 'B') {
            sheet->add_boolean(row, col, in.u8() != 0);
        } else if (kind == 'R') {
            sheet->add_error(row, col, in.text());
        } else {
            auto t = in.text();
            text_bytes += t.size();
            if (text_bytes > limits_.max_text_bytes) throw text_over_limit(limits_);
            sheet->add_text(row, col, t);
        }
    }
    finish_sheet();
    if (!in.done() || names_.empty()) throw FormatError("xls 文件已损坏");
}

XlsWorkbook::~XlsWorkbook() = default;

Sheet XlsWorkbook::read_sheet(std::size_t index) {
    if (index >= sheets_.size()) throw FormatError("工作表不存在");
    return sheets_[index];
}

}  // namespace quorin::formats
