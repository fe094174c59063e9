#include "sales/master_writer.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

// The workbook is one plain sheet, so its package is written here directly: the sheet's
// XML is produced row by row (inline strings, so nothing grows with the row count) and
// deflated at the fastest level on a second thread while the rows are still being read;
// libzip then stores the deflated sheet as it is next to the small fixed parts. A general
// workbook writer spent most of its time compressing at a fixed, slower level and
// buffering cells in temporary files.

namespace quorin::sales {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeaders[13] = {"期间",     "区域",     "客户",           "物料编码",     "物料描述",
                                           "产品系列", "不含赠数量(EA)", "赠品数量(EA)", "净重(KG)", "含税收入",
                                           "税额",     "不含税收入",     "含赠数量(EA)"};
constexpr char kColumns[] = "ABCDEFGHIJKLM";

// The sheet's last row and the longest text a cell holds (in UTF-16 units), as the
// spreadsheet programs define them: rows past the last go on the next sheet, a text
// longer than a cell holds leaves its cell empty.
constexpr std::uint32_t kMaxRow = 1048576;
std::atomic<std::uint32_t> sheet_rows{kMaxRow};
constexpr std::size_t kMaxCellText = 32767;

// The package parts that name the sheets, for `sheets` sheets: "销售明细", then
// "销售明细 (2)", "销售明细 (3)", ... for the rows past a sheet's last row.
std::string content_types(std::size_t sheets) {
    std::string t =
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        "\n"
        R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/>)"
        R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)";
    for (std::size_t n = 1; n <= sheets; ++n)
        t += R"(<Override PartName="/xl/worksheets/sheet)" + std::to_string(n) +
             R"(.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)";
    t += R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
         R"(</Types>)";
    return t;
}

constexpr std::string_view kPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

// Styles take the relationship after the sheets'.
std::string workbook_rels(std::size_t sheets) {
    std::string t =
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        "\n"
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (std::size_t n = 1; n <= sheets; ++n)
        t += R"(<Relationship Id="rId)" + std::to_string(n) +
             R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet)" +
             std::to_string(n) + R"(.xml"/>)";
    t += R"(<Relationship Id="rId)" + std::to_string(sheets + 1) +
         R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
         R"(</Relationships>)";
    return t;
}

std::string workbook_xml(std::size_t sheets) {
    std::string t =
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        "\n"
        R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
        R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
        R"(<bookViews><workbookView activeTab="0"/></bookViews><sheets>)";
    for (std::size_t n = 1; n <= sheets; ++n)
        t += R"(<sheet name=")" + master_sheet_name(n) + R"(" sheetId=")" + std::to_string(n) + R"(" r:id="rId)" +
             std::to_string(n) + R"("/>)";
    t += R"(</sheets></workbook>)";
    return t;
}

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
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)";
constexpr std::string_view kFirstSheetView = R"(<sheetViews><sheetView tabSelected="1" workbookViewId="0"/></sheetViews>)";
constexpr std::string_view kSheetDataStart = R"(<sheetData>)";
constexpr std::string_view kSheetEnd = "</sheetData></worksheet>";

// Deflates the sheet's XML on a thread of its own while the rows are still being read and
// written out, into a file that then holds the raw deflate stream the package stores.
// Chunks of XML queue between the two threads; the queue is bounded, so memory stays the
// same whatever the row count. The first write failure is kept and the rest of the data
// is drained without work, so the producer never waits on a dead consumer.
class Deflater {
public:
    static constexpr std::size_t kChunk = 1 << 18;

    explicit Deflater(int fd) : fd_(fd) {
        zs_.zalloc = Z_NULL;
        zs_.zfree = Z_NULL;
        zs_.opaque = Z_NULL;
        // Level 1: the XML is highly repetitive and still shrinks about tenfold.
        if (deflateInit2(&zs_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            failure_ = zs_.msg ? zs_.msg : "deflate init failed";
            return;
        }
        zinit_ = true;
        worker_ = std::thread([this] { run(); });
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() { finish(); }

    // An empty buffer with room for one chunk.
    std::string take_buffer() {
        std::unique_lock lock(mutex_);
        std::string b;
        if (!spare_.empty()) {
            b = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        b.clear();
        b.reserve(kChunk);
        return b;
    }
    // Queues a filled buffer; waits while the queue is full.
    void push(std::string&& chunk) {
        if (!worker_.joinable()) return;  // never started: the failure is already known
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queue_.size() < kQueued; });
        queue_.push_back(std::move(chunk));
        ready_.notify_one();
    }
    // Ends the stream and waits for the thread; empty text on success.
    std::string finish() {
        if (worker_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                done_ = true;
            }
            ready_.notify_one();
            worker_.join();
        }
        if (zinit_) {
            deflateEnd(&zs_);
            zinit_ = false;
        }
        return failure_;
    }
    std::uint32_t crc() const { return crc_; }
    std::uint64_t size() const { return size_; }        // XML bytes in
    std::uint64_t written() const { return written_; }  // deflate bytes out

private:
    static constexpr std::size_t kQueued = 4;

    void run() {
        std::vector<unsigned char> out(kChunk);
        for (;;) {
            std::string chunk;
            bool last = false;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || done_; });
                if (queue_.empty()) {
                    last = true;
                } else {
                    chunk = std::move(queue_.front());
                    queue_.pop_front();
                    room_.notify_one();
                }
            }
            if (failure_.empty()) {
                crc_ = std::uint32_t(crc32_z(crc_, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size()));
                size_ += chunk.size();
                zs_.next_in = reinterpret_cast<Bytef*>(chunk.data());
                zs_.avail_in = uInt(chunk.size());
                int flush = last ? Z_FINISH : Z_NO_FLUSH;
                int rc;
                do {
                    zs_.next_out = out.data();
                    zs_.avail_out = uInt(out.size());
                    rc = deflate(&zs_, flush);
                    if (rc == Z_STREAM_ERROR) {
                        failure_ = "deflate failed";
                        break;
                    }
                    write_all(out.data(), out.size() - zs_.avail_out);
                } while (failure_.empty() && (zs_.avail_out == 0 || (last && rc != Z_STREAM_END)));
            }
            if (last) return;
            std::lock_guard lock(mutex_);
            if (spare_.size() < kQueued) spare_.push_back(std::move(chunk));
        }
    }

    void write_all(const unsigned char* p, std::size_t n) {
        written_ += n;
        if (!core::write_all(fd_, std::string_view(reinterpret_cast<const char*>(p), n)))
            failure_ = core::os_error_text(errno);
    }

    int fd_;
    z_stream zs_{};
    bool zinit_ = false;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::string> queue_;
    std::vector<std::string> spare_;
    bool done_ = false;
    // Written by the thread only, read after it has been joined.
    std::string failure_;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0, written_ = 0;
};

// The sheet's XML as it is produced, handed on to the deflater a chunk at a time.
class SheetOut {
public:
    explicit SheetOut(Deflater& sink) : sink_(sink) { next_buffer(); }

    void put(std::string_view s) {
        if (s.size() <= kCap - used_) {
            std::memcpy(buf_.data() + used_, s.data(), s.size());
            used_ += s.size();
            return;
        }
        while (!s.empty()) {
            std::size_t n = std::min(s.size(), kCap - used_);
            std::memcpy(buf_.data() + used_, s.data(), n);
            used_ += n;
            s.remove_prefix(n);
            if (used_ == kCap) flush();
        }
    }
    void put(char c) {
        if (used_ == kCap) flush();
        buf_[used_++] = c;
    }
    // A number in the shortest form that reads back as the same double; whole numbers,
    // the common case, take the quicker integer conversion.
    void put_number(double v) {
        char b[32];
        char* end;
        if (v == std::trunc(v) && std::fabs(v) < 1e15 && !(v == 0 && std::signbit(v))) {
            end = std::to_chars(b, b + sizeof b, std::int64_t(v)).ptr;
        } else {
            end = std::to_chars(b, b + sizeof b, v).ptr;
        }
        put(std::string_view(b, std::size_t(end - b)));
    }
    void flush() {
        if (used_ == 0) return;
        buf_.resize(used_);
        sink_.push(std::move(buf_));
        next_buffer();
    }

private:
    static constexpr std::size_t kCap = Deflater::kChunk;
    void next_buffer() {
        buf_ = sink_.take_buffer();
        buf_.resize(kCap);
        used_ = 0;
    }
    Deflater& sink_;
    std::string buf_;
    std::size_t used_ = 0;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Writes `_xHHHH_`, the spreadsheet's escape for a character XML cannot carry.
void put_code_escape(SheetOut& out, unsigned code) {
    char b[8];
    std::snprintf(b, sizeof b, "_x%04X_", code);
    out.put(std::string_view(b, 7));
}

// Writes cell text (valid UTF-8) as XML character data. Markup characters become
// entities; control characters XML forbids, a carriage return (which XML would turn into
// a line feed) and U+FFFE/U+FFFF take the `_xHHHH_` escape, and an underscore that
// would read as the start of such an escape is itself escaped, so every text comes back
// exactly as stored.
void put_text(SheetOut& out, std::string_view t) {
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
void put_cell_start(SheetOut& out, int col, std::string_view row) {
    out.put(R"(<c r=")");
    out.put(kColumns[col]);
    out.put(row);
}

void put_text_cell(SheetOut& out, int col, std::string_view row, std::string_view text, bool header) {
    put_cell_start(out, col, row);
    out.put(header ? R"(" s="1" t="inlineStr"><is><t)" : R"(" t="inlineStr"><is><t)");
    // Surrounding white space is part of the text only when the element says so.
    if (is_xml_space(text.front()) || is_xml_space(text.back())) out.put(R"( xml:space="preserve")");
    out.put('>');
    put_text(out, text);
    out.put("</t></is></c>");
}

void put_number_cell(SheetOut& out, int col, std::string_view row, double value) {
    put_cell_start(out, col, row);
    out.put(R"("><v>)");
    out.put_number(value);
    out.put("</v></c>");
}

// A text column: the stored text (invalid UTF-8 replaced, since the sheet's XML must be
// UTF-8), or empty for anything that is not text. `scratch` holds a repaired copy.
std::string_view column_text(sqlite3_stmt* st, int i, std::string& scratch) {
    if (sqlite3_column_type(st, i) != SQLITE_TEXT) return {};
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    std::string_view t(p ? p : "", std::size_t(sqlite3_column_bytes(st, i)));
    return core::repaired_utf8(t, scratch);
}

// A number column: reals and integers as they are, 0 for NULL, text and blobs.
double column_number(sqlite3_stmt* st, int i) {
    int type = sqlite3_column_type(st, i);
    if (type == SQLITE_INTEGER) return double(sqlite3_column_int64(st, i));
    if (type == SQLITE_FLOAT) return sqlite3_column_double(st, i);
    return 0;
}

// Streams the header row and one row per `sales` row into `out`, up to the sheet's last
// row. `pending` says that the statement holds a row stepped to but not yet written, on
// entry and on return: then the rows go on on the next sheet. Returns the database's error
// text when stepping fails; a write failure is the deflater's to report.
std::string write_sheet(core::Stmt& st, SheetOut& out, bool first, bool& pending) {
    out.put(kSheetStart);
    if (first) out.put(kFirstSheetView);
    out.put(kSheetDataStart);
    out.put(R"(<row r="1">)");
    for (int c = 0; c < 13; ++c) put_text_cell(out, c, "1", kHeaders[c], true);
    out.put("</row>");

    sqlite3_stmt* raw = st.raw();
    std::string scratch[6];
    std::uint32_t row = 1;
    const std::uint32_t last_row = sheet_rows.load();
    char row_text[16];
    try {
        while (pending || st.step()) {
            pending = true;
            if (row >= last_row) break;  // the rest go on the next sheet
            pending = false;
            ++row;
            std::string_view r(row_text, std::size_t(std::to_chars(row_text, row_text + sizeof row_text, row).ptr - row_text));
            out.put(R"(<row r=")");
            out.put(r);
            out.put(R"(">)");
            for (int c = 0; c < 6; ++c) {
                std::string_view t = column_text(raw, c, scratch[c]);
                if (t.empty()) continue;  // an empty text leaves its cell empty
                if (!fits_in_cell(t)) continue;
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
        return core::db_failure_text(e);
    }
    out.put(kSheetEnd);
    out.flush();
    return {};
}

std::string zip_error_text(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

// The deflated sheet as a libzip source: the archive stores these bytes as they are,
// with the checksum and sizes computed while they were written.
struct DeflatedSheet {
    int fd;                  // owned; closed when libzip frees the source
    std::uint64_t size;      // XML bytes
    std::uint64_t comp_size; // deflate bytes in the file
    std::uint32_t crc;
    std::uint64_t offset = 0;
    zip_error_t error;
};

zip_int64_t deflated_sheet_source(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<DeflatedSheet*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s->offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            std::size_t want = std::size_t(std::min<std::uint64_t>(len, s->comp_size - s->offset));
            for (;;) {
                ssize_t n = ::pread(s->fd, data, want, off_t(s->offset));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 || (n == 0 && want > 0)) {
                    zip_error_set(&s->error, ZIP_ER_READ, n < 0 ? errno : EIO);
                    return -1;
                }
                s->offset += std::uint64_t(n);
                return n;
            }
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = s->size;
            st->comp_size = s->comp_size;
            st->crc = s->crc;
            st->comp_method = ZIP_CM_DEFLATE;
            st->encryption_method = ZIP_EM_NONE;
            st->mtime = std::time(nullptr);
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD |
                        ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_FREE:
            ::close(s->fd);
            zip_error_fini(&s->error);
            delete s;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// Packs the small fixed parts and the deflated sheet (which the archive takes over) into
// a new zip file at `path`. Returns an error text, or empty on success.
void drop_sheet(DeflatedSheet* sheet) {
    ::close(sheet->fd);
    zip_error_fini(&sheet->error);
    delete sheet;
}
using SheetList = std::vector<std::unique_ptr<DeflatedSheet, void (*)(DeflatedSheet*)>>;

std::string write_package(const fs::path& path, SheetList sheets) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    auto drop_sheets = [&] { sheets.clear(); };
    if (!z) {
        drop_sheets();
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return text;
    }
    auto fail = [&]() {
        drop_sheets();
        std::string text = zip_error_text(z);
        zip_discard(z);
        return text;
    };
    struct Part {
        const char* name;
        std::string_view bytes;
    };
    const std::string types = content_types(sheets.size()), book = workbook_xml(sheets.size()),
                      book_rels = workbook_rels(sheets.size());
    const Part parts[] = {{"[Content_Types].xml", types},
                          {"_rels/.rels", kPackageRels},
                          {"xl/workbook.xml", book},
                          {"xl/_rels/workbook.xml.rels", book_rels},
                          {"xl/styles.xml", kStyles}};
    for (const Part& p : parts) {
        zip_source_t* src = zip_source_buffer(z, p.bytes.data(), p.bytes.size(), 0);
        if (!src) return fail();
        if (zip_file_add(z, p.name, src, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(src);
            return fail();
        }
    }
    for (std::size_t n = 0; n < sheets.size(); ++n) {
        zip_source_t* src = zip_source_function(z, deflated_sheet_source, sheets[n].get());
        if (!src) return fail();
        sheets[n].release();  // the source owns it now
        const std::string name = "xl/worksheets/sheet" + std::to_string(n + 1) + ".xml";
        if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(src);
            return fail();
        }
    }
    if (zip_close(z) < 0) return fail();
    return {};
}

}  // namespace

fs::path master_path() { return core::data_dir() / kMasterFileName; }

std::string master_sheet_name(std::size_t n) {
    return n <= 1 ? std::string(kMasterSheetName) : std::string(kMasterSheetName) + " (" + std::to_string(n) + ")";
}

void set_master_sheet_rows(std::uint32_t rows) { sheet_rows = rows < 2 ? 2 : rows; }

bool fits_in_cell(std::string_view t) { return t.size() <= kMaxCellText || utf16_length(t) <= kMaxCellText; }

MasterWriteResult write_sales_master(core::Connection& conn) { return write_sales_master(conn, master_path()); }

MasterWriteResult write_sales_master(core::Connection& conn, const fs::path& target) {
    MasterWriteResult result;

    std::optional<core::Stmt> st;
    try {
        st.emplace(conn, std::string("SELECT ") + kMasterColumns + " FROM sales ORDER BY " + kMasterOrder);
    } catch (const core::DbError& e) {
        result.error = core::db_failure_text(e);
        return result;
    }

    // A missing or read-only folder is reported here with the file system's own words. The
    // package is written by name: the hidden file's mode (0666 less the umask) is what the
    // workbook gets, as for any file the user saves.
    core::AtomicFile workbook(target, 0666);
    if (!workbook.ok()) {
        result.error = workbook.error();
        return result;
    }
    // Each deflated sheet goes to a file in the data folder that has no name once opened,
    // so nothing is left behind whatever happens.
    SheetList sheets;
    bool pending = false;
    do {
        fs::path sheet_path = core::hidden_temp_path(target, "sheet");
        int fd = ::open(sheet_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            result.error = core::os_error_text(errno);
            return result;
        }
        ::unlink(sheet_path.c_str());
        std::string error;
        Deflater deflater(fd);
        {
            SheetOut out(deflater);
            error = write_sheet(*st, out, sheets.empty(), pending);
        }
        std::string write_error = deflater.finish();
        if (error.empty()) error = write_error;
        if (!error.empty()) {
            ::close(fd);
            result.error = error;
            return result;
        }
        auto* sheet = new DeflatedSheet{fd, deflater.size(), deflater.written(), deflater.crc(), 0, {}};
        zip_error_init(&sheet->error);
        sheets.emplace_back(sheet, drop_sheet);
    } while (pending);
    st.reset();

    if (std::string e = write_package(workbook.temp_path(), std::move(sheets)); !e.empty()) {
        result.error = e;
        return result;
    }
    // The workbook reaches the disk before it replaces the old one.
    if (!workbook.commit()) {
        result.error = workbook.error();
        return result;
    }
    result.path = target.string();
    core::repair_utf8(result.path);
    return result;
}

}  // namespace quorin::sales
