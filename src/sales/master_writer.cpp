#include "sales/master_writer.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

// The workbook is one plain sheet, so its package is written here directly: the sheet XML
// is streamed row by row into a temporary file (inline strings, so nothing grows with the
// row count) and libzip packs it with the fastest deflate level. A general workbook writer
// spent most of its time compressing at a fixed, slower level and buffering cells.

namespace quorin::sales {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeaders[13] = {"期间",     "区域",     "客户",           "物料编码",     "物料描述",
                                           "产品系列", "不含赠数量(EA)", "赠品数量(EA)", "净重(KG)", "含税收入",
                                           "税额",     "不含税收入",     "含赠数量(EA)"};
constexpr char kColumns[] = "ABCDEFGHIJKLM";

// The sheet's last row and the longest text a cell holds (in UTF-16 units), as the
// spreadsheet programs define them; a cell beyond either is left out.
constexpr std::uint32_t kMaxRow = 1048576;
constexpr std::size_t kMaxCellText = 32767;

constexpr std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
    R"(</Types>)";

constexpr std::string_view kPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

constexpr std::string_view kWorkbookRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";

constexpr std::string_view kWorkbook =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<bookViews><workbookView activeTab="0"/></bookViews>)"
    R"(<sheets><sheet name="销售明细" sheetId="1" r:id="rId1"/></sheets>)"
    R"(</workbook>)";

// Style 0 is the default (General); style 1 is the header's bold, horizontally centred font.
constexpr std::string_view kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="2">)"
    R"(<font><sz val="11"/><name val="Calibri"/><family val="2"/></font>)"
    R"(<font><b/><sz val="11"/><name val="Calibri"/><family val="2"/></font>)"
    R"(</fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="2">)"
    R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
    R"(<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1" applyAlignment="1">)"
    R"(<alignment horizontal="center"/></xf>)"
    R"(</cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(</styleSheet>)";

constexpr std::string_view kSheetStart =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheetViews><sheetView tabSelected="1" workbookViewId="0"/></sheetViews>)"
    R"(<sheetData>)";
constexpr std::string_view kSheetEnd = "</sheetData></worksheet>";

// Buffered writes to a file descriptor; the first failure is kept and later writes are
// dropped, so the caller checks once at the end.
class FileOut {
public:
    explicit FileOut(int fd) : fd_(fd) {}
    FileOut(const FileOut&) = delete;
    FileOut& operator=(const FileOut&) = delete;

    void put(std::string_view s) {
        if (s.size() > kCap - used_) {
            flush();
            if (s.size() > kCap) {
                write_all(s.data(), s.size());
                return;
            }
        }
        std::memcpy(buf_ + used_, s.data(), s.size());
        used_ += s.size();
    }
    void put(char c) {
        if (used_ == kCap) flush();
        buf_[used_++] = c;
    }
    // Makes room for `n` bytes (n <= kCap) and returns where to write them.
    char* reserve(std::size_t n) {
        if (n > kCap - used_) flush();
        return buf_ + used_;
    }
    void commit(char* end) { used_ = std::size_t(end - buf_); }

    void flush() {
        write_all(buf_, used_);
        used_ = 0;
    }
    int error() const { return error_; }

private:
    void write_all(const char* p, std::size_t n) {
        while (n > 0 && error_ == 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno != EINTR) error_ = errno;
                continue;
            }
            p += w;
            n -= std::size_t(w);
        }
    }

    static constexpr std::size_t kCap = 1 << 18;
    int fd_;
    int error_ = 0;
    std::size_t used_ = 0;
    char buf_[kCap];
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Writes `_xHHHH_`, the spreadsheet's escape for a character XML cannot carry.
void put_code_escape(FileOut& out, unsigned code) {
    char b[8];
    std::snprintf(b, sizeof b, "_x%04X_", code);
    out.put(std::string_view(b, 7));
}

// Writes cell text (valid UTF-8) as XML character data. Markup characters become
// entities; control characters XML forbids, a carriage return (which XML would turn into
// a line feed) and U+FFFE/U+FFFF take the `_xHHHH_` escape, and an underscore that
// would read as the start of such an escape is itself escaped, so every text comes back
// exactly as stored.
void put_text(FileOut& out, std::string_view t) {
    std::size_t run = 0;  // start of the bytes not yet written
    for (std::size_t i = 0; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        std::string_view entity;
        unsigned code = 0;
        std::size_t skip = 1;
        if (c == '&') {
            entity = "&amp;";
        } else if (c == '<') {
            entity = "&lt;";
        } else if (c == '>') {
            entity = "&gt;";
        } else if (c < 0x20 && c != '\t' && c != '\n') {
            code = c;
        } else if (c == '_') {
            if (i + 6 < t.size() && t[i + 1] == 'x' && t[i + 6] == '_' && is_hex(t[i + 2]) && is_hex(t[i + 3]) &&
                is_hex(t[i + 4]) && is_hex(t[i + 5])) {
                code = '_';
            } else {
                continue;
            }
        } else if (c == 0xEF && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(t[i + 2]) == 0xBE || static_cast<unsigned char>(t[i + 2]) == 0xBF)) {
            code = static_cast<unsigned char>(t[i + 2]) == 0xBE ? 0xFFFE : 0xFFFF;
            skip = 3;
        } else {
            continue;
        }
        out.put(t.substr(run, i - run));
        if (!entity.empty()) out.put(entity);
        else put_code_escape(out, code);
        i += skip - 1;
        run = i + 1;
    }
    out.put(t.substr(run));
}

// The text's length in UTF-16 units, the unit of the cell length limit.
std::size_t utf16_length(std::string_view t) {
    std::size_t n = 0;
    for (unsigned char c : t) {
        if ((c & 0xC0) != 0x80) ++n;  // one unit per character...
        if (c >= 0xF0) ++n;           // ...two beyond the basic plane
    }
    return n;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Writes the cell reference ("G12") for column `col` of the row whose number is `row`.
void put_cell_start(FileOut& out, int col, std::string_view row) {
    out.put(R"(<c r=")");
    out.put(kColumns[col]);
    out.put(row);
}

void put_text_cell(FileOut& out, int col, std::string_view row, std::string_view text, bool header) {
    put_cell_start(out, col, row);
    out.put(header ? R"(" s="1" t="inlineStr"><is><t)" : R"(" t="inlineStr"><is><t)");
    // Surrounding white space is part of the text only when the element says so.
    if (is_xml_space(text.front()) || is_xml_space(text.back())) out.put(R"( xml:space="preserve")");
    out.put('>');
    put_text(out, text);
    out.put("</t></is></c>");
}

void put_number_cell(FileOut& out, int col, std::string_view row, double value) {
    put_cell_start(out, col, row);
    out.put(R"("><v>)");
    // The shortest digits that read back as the same double.
    char* p = out.reserve(32);
    p = std::to_chars(p, p + 32, value).ptr;
    out.commit(p);
    out.put("</v></c>");
}

// A text column: the stored text (invalid UTF-8 replaced, since the sheet's XML must be
// UTF-8), or empty for anything that is not text. `scratch` holds a repaired copy.
std::string_view column_text(sqlite3_stmt* st, int i, std::string& scratch) {
    if (sqlite3_column_type(st, i) != SQLITE_TEXT) return {};
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    std::string_view t(p ? p : "", std::size_t(sqlite3_column_bytes(st, i)));
    if (core::is_valid_utf8(t)) return t;
    scratch = core::utf8_lossy(t);
    return scratch;
}

// A number column: reals and integers as they are, 0 for NULL, text and blobs.
double column_number(sqlite3_stmt* st, int i) {
    int type = sqlite3_column_type(st, i);
    if (type == SQLITE_INTEGER) return double(sqlite3_column_int64(st, i));
    if (type == SQLITE_FLOAT) return sqlite3_column_double(st, i);
    return 0;
}

// Streams the header row and one row per `sales` row into `fd`. Returns the database's
// error text when stepping fails; a write failure is left in `out`.
std::string write_sheet(core::Stmt& st, FileOut& out) {
    out.put(kSheetStart);
    out.put(R"(<row r="1">)");
    for (int c = 0; c < 13; ++c) put_text_cell(out, c, "1", kHeaders[c], true);
    out.put("</row>");

    sqlite3_stmt* raw = st.raw();
    std::string scratch[6];
    std::uint32_t row = 1;
    char row_text[16];
    try {
        while (st.step()) {
            if (row == kMaxRow) continue;  // beyond the sheet's last row: every cell skipped
            ++row;
            std::string_view r(row_text, std::size_t(std::to_chars(row_text, row_text + sizeof row_text, row).ptr - row_text));
            out.put(R"(<row r=")");
            out.put(r);
            out.put(R"(">)");
            for (int c = 0; c < 6; ++c) {
                std::string_view t = column_text(raw, c, scratch[c]);
                if (t.empty()) continue;  // an empty text leaves its cell empty
                if (t.size() > kMaxCellText && utf16_length(t) > kMaxCellText) continue;
                put_text_cell(out, c, r, t, false);
            }
            double qty = 0, gift = 0;
            for (int c = 6; c < 12; ++c) {
                double v = column_number(raw, c);
                if (c == 6) qty = v;
                if (c == 7) gift = v;
                if (std::isfinite(v)) put_number_cell(out, c, r, v);  // XML has no number for these
            }
            if (double total = qty + gift; std::isfinite(total)) put_number_cell(out, 12, r, total);
            out.put("</row>");
        }
    } catch (const core::DbError& e) {
        return e.what();
    }
    out.put(kSheetEnd);
    out.flush();
    return {};
}

// Removes the file at `path` unless it was renamed into place.
struct TempFile {
    fs::path path;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

fs::path temp_name(const fs::path& target, const char* kind) {
    static std::atomic<unsigned> counter{0};
    std::string name(".");
    name.append(target.filename().string()).append(".").append(kind);
    name.append(std::to_string(::getpid())).append(".").append(std::to_string(counter++));
    return target.parent_path() / name;
}

std::string zip_error_text(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

// Packs the small fixed parts and the sheet (read from `sheet`, which the archive takes
// over) into a new zip file at `path`. Returns an error text, or empty on success.
std::string write_package(const fs::path& path, FILE* sheet) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) {
        std::fclose(sheet);
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return text;
    }
    struct Part {
        const char* name;
        std::string_view bytes;
    };
    const Part parts[] = {{"[Content_Types].xml", kContentTypes},
                          {"_rels/.rels", kPackageRels},
                          {"xl/workbook.xml", kWorkbook},
                          {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                          {"xl/styles.xml", kStyles}};
    auto fail = [&]() {
        std::string text = zip_error_text(z);
        zip_discard(z);
        return text;
    };
    for (const Part& p : parts) {
        zip_source_t* src = zip_source_buffer(z, p.bytes.data(), p.bytes.size(), 0);
        if (!src) {
            std::fclose(sheet);
            return fail();
        }
        if (zip_file_add(z, p.name, src, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(src);
            std::fclose(sheet);
            return fail();
        }
    }
    zip_source_t* src = zip_source_filep(z, sheet, 0, -1);
    if (!src) {
        std::fclose(sheet);
        return fail();
    }
    zip_int64_t idx = zip_file_add(z, "xl/worksheets/sheet1.xml", src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(src);
        return fail();
    }
    // The fastest level: the sheet's XML is highly repetitive and still shrinks about
    // tenfold, at a fraction of the default level's time.
    if (zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_DEFLATE, 1) < 0) return fail();
    if (zip_close(z) < 0) return fail();
    return {};
}

}  // namespace

fs::path master_path() { return core::data_dir() / kMasterFileName; }

MasterWriteResult write_sales_master(core::Connection& conn) {
    MasterWriteResult result;
    const fs::path target = master_path();

    std::optional<core::Stmt> st;
    try {
        st.emplace(conn,
                   "SELECT period, region, customer, materialCode, materialName, productSeries, qtyEA, qtyGiftEA, "
                   "qtyNetWeight, taxableRevenue, tax, netRevenue FROM sales ORDER BY period DESC, customer, "
                   "materialCode");
    } catch (const core::DbError& e) {
        result.error = e.what();
        return result;
    }

    // The sheet's XML goes to a file in the data folder that has no name once opened, so
    // nothing is left behind whatever happens; a missing or read-only folder is reported
    // here with the file system's own words.
    fs::path sheet_path = temp_name(target, "sheet");
    int fd = ::open(sheet_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        result.error = core::os_error_text(errno);
        return result;
    }
    ::unlink(sheet_path.c_str());
    FILE* sheet = nullptr;
    {
        auto out = std::make_unique<FileOut>(fd);
        std::string step_error = write_sheet(*st, *out);
        st.reset();
        if (step_error.empty() && out->error() != 0) step_error = core::os_error_text(out->error());
        if (step_error.empty() && ::lseek(fd, 0, SEEK_SET) != 0) step_error = core::os_error_text(errno);
        if (step_error.empty() && !(sheet = ::fdopen(fd, "rb"))) step_error = core::os_error_text(errno);
        if (!step_error.empty()) {
            ::close(fd);
            result.error = step_error;
            return result;
        }
    }

    TempFile tmp{temp_name(target, "tmp")};
    if (std::string e = write_package(tmp.path, sheet); !e.empty()) {
        result.error = e;
        return result;
    }
    // The workbook reaches the disk before it replaces the old one.
    if (int rfd = ::open(tmp.path.c_str(), O_RDONLY | O_CLOEXEC); rfd >= 0) {
        ::fsync(rfd);
        ::close(rfd);
    }
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
        result.error = core::os_error_text(errno);
        return result;
    }
    tmp.path.clear();
    std::string path = target.string();
    result.path = core::is_valid_utf8(path) ? path : core::utf8_lossy(path);
    return result;
}

}  // namespace quorin::sales
