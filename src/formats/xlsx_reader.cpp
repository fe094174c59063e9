/*
 * Reads .xlsx workbooks out of their zip container. Opening one follows the package relationships
 * to the workbook part and notes each worksheet's name and part; cells are read only when a sheet
 * is asked for. The first sheet asked for also loads the date styles and the shared strings, which
 * the workbook then keeps for later sheets. One scanner walks the worksheet XML as a stream and
 * feeds either a builder, which returns a whole sheet, or a streamer, which passes rows to a sink
 * as they are completed. Both routes go through open_sheet first, because the scan needs those two
 * tables in place.
 */
#include "formats/xlsx_reader.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "formats/number_format.hpp"
#include "formats/sheet_builder.hpp"
#include "formats/xml_stream.hpp"
#include "formats/zip_archive.hpp"

namespace quorin::formats {

namespace {

// Workbook, relationship and style parts are small; a DOM is fine for them, but not
// without a bound.
constexpr std::uint64_t kMetaPartCap = 64ull << 20;
// Bounds of the sheet grid as counts, so the last valid 0-based row is 1048575 and the last column
// 16383 (XFD).
constexpr std::uint32_t kMaxRows = 1048576;
constexpr std::uint32_t kMaxCols = 16384;

// Drops a namespace prefix, so "x:sheet" and "sheet" compare equal whatever prefix a writer chose.
// The result is a view into qname and lives no longer than it does.
std::string_view local_name(const char* qname) {
    std::string_view n(qname);
    auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// First child element with this local name. When there is none the result is a null node, which
// pugixml lets callers search again, so chained lookups simply find nothing.
pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
    }
    return {};
}

// Keeps the trailing slash, so a relative target can be appended directly: "xl/workbook.xml" gives
// "xl/", and a part at the root gives an empty string.
std::string dir_of(std::string_view part) {
    auto slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship target, relative to the source part's folder or absolute from the
// package root, as a normalised part name.
std::string resolve_target(std::string_view source_dir, std::string_view target) {
    // With source folder "xl/", "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml", while
    // "/xl/styles.xml" becomes "xl/styles.xml" whatever the folder.
    std::string joined = (!target.empty() && target.front() == '/') ? std::string(target.substr(1))
                                                                     : std::string(source_dir) + std::string(target);
    std::replace(joined.begin(), joined.end(), '\\', '/');
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The last segment has no slash after it; treating the end of the string as one puts start
    // past the size and ends the loop.
    while (start <= joined.size()) {
        std::size_t slash = joined.find('/', start);
        if (slash == std::string::npos) slash = joined.size();
        std::string seg = joined.substr(start, slash - start);
        if (seg == "..") {
            // A ".." with nothing left to remove is dropped, so the result cannot climb above the
            // package root.
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// Relationships of a part lie in a _rels folder beside it: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels". An empty part stands for the package itself and gives
// "_rels/.rels".
std::string rels_path_of(std::string_view part) {
    auto slash = part.rfind('/');
    std::string dir = slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
    std::string base(slash == std::string_view::npos ? part : part.substr(slash + 1));
    return dir + "_rels/" + base + ".rels";
}

struct Relationship {
    std::string type;
    std::string target;  // resolved part name
};

// load_buffer works on its own copy of the bytes, so the caller may free them while the document
// is still in use. Malformed XML becomes a FormatError naming the part.
void parse_xml(pugi::xml_document& doc, const std::string& bytes, const std::string& part) {
    pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
    if (!r) throw FormatError("XML 格式错误（" + part + "）：" + r.description());
}

// Maps relationship ids to their resolved targets. A part without a relationships file yields an
// empty map rather than an error, and the callers fall back on their own defaults; if an id occurs
// twice, the later entry wins.
std::map<std::string, Relationship> read_relationships(const ZipArchive& zip, const std::string& source_part) {
    std::map<std::string, Relationship> rels;
    std::string path = rels_path_of(source_part);
    auto bytes = zip.read_all(path, kMetaPartCap);
    if (!bytes) return rels;
    pugi::xml_document doc;
    parse_xml(doc, *bytes, path);
    pugi::xml_node root = child(doc, "Relationships");
    std::string dir = dir_of(source_part);
    for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
        // External targets point outside the package, so they must not be resolved into part
        // names.
        if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
        rels[r.attribute("Id").value()] = {r.attribute("Type").value(), resolve_target(dir, r.attribute("Target").value())};
    }
    return rels;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// "B3" -> row 2, column 1 (0-based).
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
    // At most four letters are taken, which keeps c far from overflow. Letters count in base 26
    // with A as 1: "AB" is 1*26+2 = 28, so column 27; "XFD" is 16384 and passes, "XFE" is 16385
    // and is refused.
    std::size_t i = 0;
    std::uint32_t c = 0;
    while (i < ref.size() && i < 4) {
        char ch = ref[i];
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
        if (ch < 'A' || ch > 'Z') break;
        c = c * 26 + std::uint32_t(ch - 'A' + 1);
        ++i;
    }
    if (i == 0 || c > kMaxCols) return false;
    std::uint32_t r = 0;
    std::size_t digits = 0;
    for (; i < ref.size(); ++i, ++digits) {
        char ch = ref[i];
        // Eight digits at most, so r stays below 100,000,000 and cannot wrap before the range
        // check. Anything but a digit after the letters, such as "$", makes the reference invalid.
        if (ch < '0' || ch > '9' || digits >= 8) return false;
        r = r * 10 + std::uint32_t(ch - '0');
    }
    if (digits == 0 || r == 0 || r > kMaxRows) return false;
    // The outputs are written only once the whole reference has proved valid; on failure the
    // caller's values stay as they were.
    row = r - 1;
    col = c - 1;
    return true;
}

// Turns the 1-based number of a row into a 0-based one, and leaves row alone when the text is no
// integer or lies outside 1 to 1048576.
bool parse_row_number(std::string_view text, std::uint32_t& row) {
    auto v = core::parse_int(trim_ascii(text));
    if (!v || *v < 1 || *v > kMaxRows) return false;
    row = std::uint32_t(*v - 1);
    return true;
}

enum class ValueType { number, shared, inline_text, formula_text, boolean, error, iso_date };

// Maps a cell's t attribute. A missing or unknown type counts as a number; finish_cell keeps the
// content as text if it does not parse as one.
ValueType value_type(std::string_view t) {
    if (t.empty() || t == "n") return ValueType::number;
    if (t == "s") return ValueType::shared;
    if (t == "inlineStr") return ValueType::inline_text;
    if (t == "str") return ValueType::formula_text;
    if (t == "b") return ValueType::boolean;
    if (t == "e") return ValueType::error;
    if (t == "d") return ValueType::iso_date;
    return ValueType::number;
}

// Walks a worksheet's <sheetData>, handing each cell that holds a value to a target through
// the calls SheetBuilder takes (add_number, add_shared_text, ...): the builder itself, or a
// RowStreamer that passes rows on as they end.
class CellScanner {
public:
    // Holds references only: the stream, the string pool and the style table must outlive the
    // scanner.
    CellScanner(XmlStream& xs, const TextPool& shared, const std::vector<bool>& date_styles)
        : xs_(xs), shared_(shared), date_styles_(date_styles) {}

    // Skips everything before <sheetData> (views, column widths); false when there is none.
    bool to_sheet_data() {
        for (XmlStream::Event e; (e = xs_.next()) != XmlStream::Event::eof;) {
            if (e != XmlStream::Event::start) continue;
            if (xs_.named("sheetData")) return true;
            // The worksheet element is entered, since the cell table lies inside it; other
            // elements are passed over whole. On success the stream stands just inside
            // <sheetData>, where scan takes over.
            if (!xs_.named("worksheet")) xs_.skip_element();
        }
        return false;
    }

    // Reads the cell table up to </sheetData> (nothing after it matters), or until the target
    // stops.
    template <class Target>
    void scan(Target& target) {
        // The target is asked before the next event is pulled, so nothing more is read once it has
        // stopped.
        for (XmlStream::Event e; !target.stopped() && (e = xs_.next()) != XmlStream::Event::eof;) {
            if (e == XmlStream::Event::end && xs_.named("sheetData")) return;
            if (e != XmlStream::Event::start) continue;  // row ends, white space
            if (xs_.named("row")) {
                // Only the start of a row matters. The stream stays inside it, and its cells
                // arrive as further start events of this same loop.
                start_row();
            } else if (xs_.named("c")) {
                start_cell();
                read_cell_body();
                finish_cell(target);
            } else {
                xs_.skip_element();
            }
        }
    }

private:
    FormatError bad_ref(std::string_view ref) const {
        // Only the first 16 bytes are quoted, so an oversized attribute does not swell the
        // message.
        return FormatError("单元格引用无效（" + xs_.part() + "）：" + std::string(ref.substr(0, 16)));
    }

    // A row without a number follows the one before it.
    void start_row() {
        std::string_view r = xs_.attr("r");
        if (!r.empty()) {
            if (!parse_row_number(r, row_)) throw bad_ref(r);
        } else if (any_row_) {
            // row_ is 0-based, so 1048575 is the last row and no unnumbered row may follow it.
            // Checked before the increment.
            if (row_ + 1 >= kMaxRows) throw bad_ref("row");
            ++row_;
        } else {
            row_ = 0;
        }
        any_row_ = true;
        next_col_ = 0;
    }

    // A cell's place (its reference, or the next column of the row), type and style.
    void start_cell() {
        std::string_view r = xs_.attr("r");
        if (!r.empty()) {
            // A reference places this cell alone: it overrides the column count but leaves row_ as
            // the row element set it.
            if (!parse_cell_ref(r, cell_row_, cell_col_)) throw bad_ref(r);
        } else {
            if (next_col_ >= kMaxCols) throw bad_ref("c");
            cell_row_ = row_;
            cell_col_ = next_col_;
        }
        // A cell without a reference continues from here: after "B3" it lands in column 2, that is
        // C. After the last column the value is 16384, which the check above refuses.
        next_col_ = cell_col_ + 1;
        type_ = value_type(xs_.attr("t"));
        date_style_ = false;
        std::string_view s = xs_.attr("s");
        if (!s.empty()) {
            auto idx = core::parse_int(trim_ascii(s));
            // A style index that is malformed, negative or past the end of the table means "not a
            // date" instead of an error.
            date_style_ = idx && *idx >= 0 && std::uint64_t(*idx) < date_styles_.size() && date_styles_[std::size_t(*idx)];
        }
        // The scanner reuses one set of fields for every cell, so what the previous cell left must
        // be cleared before the body is read.
        have_v_ = have_is_ = false;
        v_.clear();
        inline_text_.clear();
    }

    // The cell's children up to </c>: its value, or its inline string. Formulas, phonetic
    // runs and extensions are skipped.
    void read_cell_body() {
        // The readers called for a child consume it up to its own end tag, so the first end event
        // seen by this loop belongs to the cell.
        for (XmlStream::Event e; (e = xs_.next()) != XmlStream::Event::end;) {
            if (e != XmlStream::Event::start) continue;
            if (xs_.named("v")) {
                have_v_ = true;
                read_text(v_);
            } else if (xs_.named("is")) {
                have_is_ = true;
                read_inline_string(inline_text_);
            } else {
                xs_.skip_element();
            }
        }
    }

    // The character data of the element just started, up to its end.
    void read_text(std::string& out) {
        for (XmlStream::Event e; (e = xs_.next()) != XmlStream::Event::end;) {
            // Text may come in several pieces, hence the append. A nested element is skipped
            // whole, so its end is not taken for the end of this one.
            if (e == XmlStream::Event::text) out.append(xs_.text());
            else xs_.skip_element();
        }
    }

    // An <is>: its <t>, or the <t> of each rich-text run (run properties and phonetic runs
    // are not part of the text).
    void read_inline_string(std::string& out) {
        std::size_t runs = 0;  // open <r> elements
        for (;;) {
            XmlStream::Event e = xs_.next();
            if (e == XmlStream::Event::end) {
                // With no run open, the end tag is that of <is>. For
                // <is><r><t>a</t></r><r><t>b</t></r></is> the count goes 1, 0, 1, 0 and the text
                // becomes "ab".
                if (runs == 0) return;
                --runs;
            } else if (e == XmlStream::Event::start) {
                if (xs_.named("t")) read_text(out);
                else if (xs_.named("r")) ++runs;
                else xs_.skip_element();
            }
        }
    }

    // Turns the collected fields into at most one call on the target. Cells without a value make
    // no call, so formatting alone does not produce a cell.
    template <class Target>
    void finish_cell(Target& target) {
        const std::uint32_t row = cell_row_, col = cell_col_;
        switch (type_) {
            case ValueType::shared: {
                if (!have_v_ || trim_ascii(v_).empty()) return;
                auto idx = core::parse_int(trim_ascii(v_));
                // The index comes from the file and is checked against the pool before it is
                // narrowed to 32 bits and used for a lookup. One past the end is an error, as
                // there is no text to show for it.
                if (!idx || *idx < 0 || std::uint64_t(*idx) >= shared_.size()) {
                    throw FormatError("共享字符串索引无效（" + xs_.part() + "）");
                }
                target.add_shared_text(row, col, std::uint32_t(*idx));
                return;
            }
            case ValueType::inline_text:
                // The <is> element takes precedence; a <v> is used only when a writer put the text
                // there instead.
                if (have_is_) {
                    decode_ooxml_escapes(inline_text_);
                    target.add_text(row, col, inline_text_);
                } else if (have_v_) {
                    decode_ooxml_escapes(v_);
                    target.add_text(row, col, v_);
                }
                return;
            case ValueType::formula_text:
                if (have_v_) {
                    decode_ooxml_escapes(v_);
                    target.add_text(row, col, v_);
                }
                return;
            case ValueType::boolean: {
                if (!have_v_) return;
                std::string_view t = trim_ascii(v_);
                // Accepts the words as well as numbers, any nonzero number being true. Other
                // content yields no cell.
                if (t == "true") target.add_boolean(row, col, true);
                else if (t == "false") target.add_boolean(row, col, false);
                else if (auto n = core::parse_number(t)) target.add_boolean(row, col, *n != 0);
                return;
            }
            case ValueType::error:
                if (have_v_) target.add_error(row, col, trim_ascii(v_));
                return;
            case ValueType::iso_date:
                if (have_v_) target.add_iso_date(row, col, trim_ascii(v_));
                return;
            case ValueType::number: {
                if (!have_v_) return;
                std::string_view t = trim_ascii(v_);
                if (t.empty()) return;
                if (auto n = core::parse_number(t)) {
                    target.add_number(row, col, *n, date_style_);
                } else {
                    // The untrimmed value is passed on here, so surrounding white space survives
                    // in the text.
                    target.add_text(row, col, v_);  // not a number after all: keep what is there
                }
                return;
            }
        }
    }

    XmlStream& xs_;
    const TextPool& shared_;
    const std::vector<bool>& date_styles_;
    std::uint32_t row_ = 0;  // the current row, 0-based
    // Tells "no row yet" from "in row 0": without it a first row lacking a number would be counted
    // as row 1.
    bool any_row_ = false;
    std::uint32_t next_col_ = 0;
    // The cell being read.
    std::uint32_t cell_row_ = 0, cell_col_ = 0;
    ValueType type_ = ValueType::number;
    bool date_style_ = false;
    bool have_v_ = false, have_is_ = false;
    std::string v_, inline_text_;
};

// Takes the scanner's cells and hands each row to a RowSink once a cell of a later row
// comes, under the same caps as SheetBuilder. Stops at the first cell out of order: rows
// handed over cannot be taken back.
class RowStreamer {
public:
    // The pool and the sink are held by reference and must outlive the streamer.
    RowStreamer(const TextPool& shared, const ReadLimits& limits, RowSink& sink)
        : shared_(shared), budget_(limits), sink_(sink) {}

    void add_number(std::uint32_t row, std::uint32_t col, double value, bool date_format) {
        Cell c;
        c.kind = CellKind::number;
        c.number = value;
        c.date_format = date_format;
        add(row, col, c);
    }
    void add_boolean(std::uint32_t row, std::uint32_t col, bool value) {
        Cell c;
        c.kind = CellKind::boolean;
        // Truth values travel in the number field, as 1 or 0; the kind tells them from real
        // numbers.
        c.number = value ? 1 : 0;
        add(row, col, c);
    }
    void add_text(std::uint32_t row, std::uint32_t col, std::string_view text) { add_local(row, col, CellKind::text, text); }
    void add_error(std::uint32_t row, std::uint32_t col, std::string_view code) { add_local(row, col, CellKind::error, code); }
    void add_iso_date(std::uint32_t row, std::uint32_t col, std::string_view text) {
        add_local(row, col, CellKind::iso_date, text);
    }
    void add_shared_text(std::uint32_t row, std::uint32_t col, std::uint32_t index) {
        Cell c;
        c.kind = CellKind::text;
        // Shared text stays in the pool, so it needs no place in the row's buffer. The index is
        // passed along with the cell.
        c.text = shared_.get(index);
        budget_.count_text(c.text.size());
        if (place(row, col)) cells_.push_back({col, index, c});
    }
    bool stopped() const { return stopped_; }

    // The last row; the used area's cap. False when the read stopped.
    bool finish() {
        if (stopped_) return false;
        budget_.check_area();
        return flush();
    }

private:
    // A text of the worksheet itself: kept in the row's own buffer until the row is handed
    // over (the buffer may move as it grows, so the cell holds its place in it till then).
    void add_local(std::uint32_t row, std::uint32_t col, CellKind kind, std::string_view text) {
        budget_.count_text(text.size());
        Cell c;
        c.kind = kind;
        // place has to run before anything is stored: for a cell of a later row it flushes, which
        // empties the buffers. Afterwards cells_.size() is the index this cell is about to get.
        if (!place(row, col)) return;
        local_.push_back({cells_.size(), row_text_.size(), text.size()});
        row_text_.append(text);
        cells_.push_back({col, PlacedCell::kNotShared, c});
    }
    void add(std::uint32_t row, std::uint32_t col, const Cell& c) {
        if (place(row, col)) cells_.push_back({col, PlacedCell::kNotShared, c});
    }
    // Counts the cell and checks it comes after the one before; starts a new row when it is
    // on a later one.
    bool place(std::uint32_t row, std::uint32_t col) {
        budget_.count_cell(row, col);
        if (!cells_.empty() && row == row_) {
            // Columns must strictly increase within a row, so a repeated cell stops the read just
            // as an earlier one does: after B3, both another B3 and A3 end it.
            if (col > cells_.back().col) return true;
        } else if (cells_.empty() || row > row_) {
            // cells_ is empty only before the first cell, which may start at any row. Otherwise
            // the finished row goes out first, and a sink that declines more ends the read.
            if (!cells_.empty() && !flush()) return false;
            row_ = row;
            return true;
        }
        stopped_ = true;
        return false;
    }
    bool flush() {
        if (cells_.empty()) return true;
        // The buffer no longer grows at this point, so views into it can be set. They hold only
        // during the call to the sink, as the buffer is cleared right after; a sink that keeps
        // such text has to copy it.
        for (const Local& l : local_) cells_[l.cell].cell.text = std::string_view(row_text_).substr(l.begin, l.size);
        bool more = sink_.row(row_, cells_);
        cells_.clear();
        local_.clear();
        row_text_.clear();
        // A refusal by the sink is remembered, so the scanner ends its loop and finish returns
        // false.
        stopped_ = !more;
        return more;
    }

    // Where one text lies: the index of its cell in cells_, then offset and length in row_text_.
    // For "ab" followed by "cde" the offsets are 0 and 2.
    struct Local {
        std::size_t cell, begin, size;
    };
    const TextPool& shared_;
    CellBudget budget_;
    RowSink& sink_;
    std::uint32_t row_ = 0;
    std::vector<PlacedCell> cells_;
    std::vector<Local> local_;
    std::string row_text_;
    bool stopped_ = false;
};

}  // namespace

XlsxWorkbook::XlsxWorkbook(const std::filesystem::path& path, const ReadLimits& limits) : limits_(limits) {
    zip_ = std::make_unique<ZipArchive>(path, limits_);
    read_workbook_part();
}

XlsxWorkbook::XlsxWorkbook(core::RegularFile file, const ReadLimits& limits) : limits_(limits) {
    zip_ = std::make_unique<ZipArchive>(std::move(file), limits_);
    read_workbook_part();
}

// Finds the workbook part and the parts it refers to, and fills names_ and parts_. Runs once, from
// the constructors, and needs zip_ to be open.
void XlsxWorkbook::read_workbook_part() {
    std::string workbook_part = "xl/workbook.xml";
    for (const auto& [id, rel] : read_relationships(*zip_, "")) {
        // Only the end of the type is compared, because the strict and transitional forms of the
        // format use different URI prefixes. If nothing matches, the conventional name above
        // stands.
        if (rel.type.ends_with("/officeDocument")) {
            workbook_part = rel.target;
            break;
        }
    }
    auto bytes = zip_->read_all(workbook_part, kMetaPartCap);
    if (!bytes) throw FormatError("不是 xlsx 工作簿（缺少 " + workbook_part + "）");
    pugi::xml_document doc;
    parse_xml(doc, *bytes, workbook_part);
    // The document has its own copy, so the raw bytes can go before further parts are read.
    bytes.reset();

    auto rels = read_relationships(*zip_, workbook_part);
    for (const auto& [id, rel] : rels) {
        if (rel.type.ends_with("/sharedStrings")) shared_strings_part_ = rel.target;
        if (rel.type.ends_with("/styles")) styles_part_ = rel.target;
    }
    // Some writers leave the relationships out; the conventional names still work.
    std::string dir = dir_of(workbook_part);
    if (shared_strings_part_.empty() && zip_->has(dir + "sharedStrings.xml")) shared_strings_part_ = dir + "sharedStrings.xml";
    if (styles_part_.empty() && zip_->has(dir + "styles.xml")) styles_part_ = dir + "styles.xml";

    pugi::xml_node sheets = child(child(doc, "workbook"), "sheets");
    for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
        if (s.type() != pugi::node_element || local_name(s.name()) != "sheet") continue;
        std::string rel_id;
        for (pugi::xml_attribute a = s.first_attribute(); a; a = a.next_attribute()) {
            std::string_view an(a.name());
            // The relationship id is an attribute with a namespace prefix, usually r:id, accepted
            // here under any prefix. A plain "id" does not count.
            if (an.find(':') != std::string_view::npos && local_name(a.name()) == "id") rel_id = a.value();
        }
        auto it = rels.find(rel_id);
        // A sheet whose id leads nowhere fails the whole workbook, so it does not silently drop
        // out of the list.
        if (it == rels.end()) throw FormatError("工作表“" + std::string(s.attribute("name").value()) + "”缺少关系");
        // Chart sheets and dialog sheets hold no cells.
        if (!it->second.type.ends_with("/worksheet")) continue;
        // Names and parts are added in pairs, so one index serves both. Skipped sheets take no
        // index.
        names_.push_back(s.attribute("name").value());
        parts_.push_back(it->second.target);
    }
}

XlsxWorkbook::~XlsxWorkbook() = default;

// Fills date_styles_ with one flag for each cell format. Without a styles part the table stays
// empty and no cell is marked as a date.
void XlsxWorkbook::load_styles() {
    styles_loaded_ = true;
    if (styles_part_.empty()) return;
    auto bytes = zip_->read_all(styles_part_, kMetaPartCap);
    if (!bytes) return;
    pugi::xml_document doc;
    parse_xml(doc, *bytes, styles_part_);
    pugi::xml_node root = child(doc, "styleSheet");
    std::map<int, bool> custom;  // numFmtId -> shows a date
    for (pugi::xml_node f = child(root, "numFmts").first_child(); f; f = f.next_sibling()) {
        if (f.type() != pugi::node_element || local_name(f.name()) != "numFmt") continue;
        custom[f.attribute("numFmtId").as_int(-1)] = is_date_format_code(f.attribute("formatCode").value());
    }
    for (pugi::xml_node xf = child(root, "cellXfs").first_child(); xf; xf = xf.next_sibling()) {
        if (xf.type() != pugi::node_element || local_name(xf.name()) != "xf") continue;
        int id = xf.attribute("numFmtId").as_int(0);
        // A format defined in the workbook goes before the built-in meaning of the same id. An
        // entry is pushed for every xf, since cells refer to formats by their position in this
        // list.
        auto it = custom.find(id);
        date_styles_.push_back(it != custom.end() ? it->second : is_builtin_date_format(id));
    }
}

// Collects the text of each <si> in order, joining the <t> pieces of rich-text runs.
void XlsxWorkbook::load_shared_strings() {
    auto pool = std::make_shared<TextPool>();
    if (!shared_strings_part_.empty() && zip_->has(shared_strings_part_)) {
        auto entry = zip_->open(shared_strings_part_);
        // The texts take less room than the XML around them: room made once rather than by
        // copying them each time it doubles, with what is never written left untouched.
        pool->reserve_bytes(std::size_t(std::min<std::uint64_t>(entry->declared_size(), limits_.max_text_bytes)));
        XmlStream xs([&](char* dst, std::size_t cap) { return entry->read(dst, cap); }, shared_strings_part_);
        bool in_si = false, in_t = false;
        std::string current;
        for (XmlStream::Event e; (e = xs.next()) != XmlStream::Event::eof;) {
            if (e == XmlStream::Event::start) {
                std::string_view n = xs.name();
                if (n == "si") {
                    in_si = true;
                    current.clear();
                } else if (in_si && n == "t") {
                    in_t = true;
                } else if (in_si && (n == "rPh" || n == "rPr" || n == "phoneticPr")) {
                    // Phonetic guides are not part of the text; run formatting is irrelevant.
                    xs.skip_element();
                }
            } else if (e == XmlStream::Event::end) {
                std::string_view n = xs.name();
                if (n == "t") {
                    in_t = false;
                } else if (n == "si" && in_si) {
                    in_si = false;
                    if (pool->size() >= limits_.max_strings) {
                        throw FormatError("共享字符串超过 " + std::to_string(limits_.max_strings) + " 个上限");
                    }
                    decode_ooxml_escapes(current);
                    // An empty string is added as well: cells refer to strings by position, and
                    // leaving one out would shift those after it.
                    pool->add(current);
                }
            } else if (in_t) {
                current.append(xs.text());
            }
        }
    }
    // Set only after the whole part has been read, so a failure leaves shared_ null and the next
    // call begins again. Without a strings part it still points to an empty pool, which the
    // readers can dereference.
    shared_ = std::move(pool);
}

// Common start of both ways of reading: checks the index, then loads styles and strings on first
// use.
std::unique_ptr<ZipArchive::Entry> XlsxWorkbook::open_sheet(std::size_t index) {
    if (index >= parts_.size()) throw FormatError("工作表不存在");
    if (!styles_loaded_) load_styles();
    if (!shared_) load_shared_strings();
    return zip_->open(parts_[index]);
}

Sheet XlsxWorkbook::read_sheet(std::size_t index) {
    auto entry = open_sheet(index);
    // The stream pulls from the entry through a lambda that refers to it, so the entry must stay
    // alive until the scan is over.
    XmlStream xs([&](char* dst, std::size_t cap) { return entry->read(dst, cap); }, parts_[index]);
    SheetBuilder builder(names_[index], shared_, limits_);
    CellScanner scanner(xs, *shared_, date_styles_);
    // A worksheet part without <sheetData> gives an empty sheet, not an error.
    if (scanner.to_sheet_data()) scanner.scan(builder);
    return builder.finish();
}

// Same scan as read_sheet, but only the current row is held in memory. False means the sink
// declined more or a cell came out of order; the sink already has the rows before that point.
bool XlsxWorkbook::read_rows(std::size_t index, RowSink& sink) {
    auto entry = open_sheet(index);
    XmlStream xs([&](char* dst, std::size_t cap) { return entry->read(dst, cap); }, parts_[index]);
    RowStreamer streamer(*shared_, limits_, sink);
    CellScanner scanner(xs, *shared_, date_styles_);
    if (scanner.to_sheet_data()) scanner.scan(streamer);
    // The last row has no later cell to push it out, so it reaches the sink only here.
    return streamer.finish();
}

}  // namespace quorin::formats
