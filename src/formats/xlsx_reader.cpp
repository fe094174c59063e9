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
constexpr std::uint32_t kMaxRows = 1048576;
constexpr std::uint32_t kMaxCols = 16384;

std::string_view local_name(const char* qname) {
    std::string_view n(qname);
    auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
    }
    return {};
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string dir_of(std::string_view part) {
    auto slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship target, relative to the source part's folder or absolute from the
// package root, as a normalised part name.
std::string resolve_target(std::string_view source_dir, std::string_view target) {
    std::string joined = (!target.empty() && target.front() == '/') ? std::string(target.substr(1))
                                                                     : std::string(source_dir) + std::string(target);
    std::replace(joined.begin(), joined.end(), '\\', '/');
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= joined.size()) {
        std::size_t slash = joined.find('/', start);
        if (slash == std::string::npos) slash = joined.size();
        std::string seg = joined.substr(start, slash - start);
        if (seg == "..") {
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

void parse_xml(pugi::xml_document& doc, const std::string& bytes, const std::string& part) {
    pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
    if (!r) throw FormatError("XML 格式错误（" + part + "）：" + r.description());
}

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
        if (ch < '0' || ch > '9' || digits >= 8) return false;
        r = r * 10 + std::uint32_t(ch - '0');
    }
    if (digits == 0 || r == 0 || r > kMaxRows) return false;
    row = r - 1;
    col = c - 1;
    return true;
}

bool parse_row_number(std::string_view text, std::uint32_t& row) {
    auto v = core::parse_int(trim_ascii(text));
    if (!v || *v < 1 || *v > kMaxRows) return false;
    row = std::uint32_t(*v - 1);
    return true;
}

enum class ValueType { number, shared, inline_text, formula_text, boolean, error, iso_date };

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

}  // namespace

XlsxWorkbook::XlsxWorkbook(const std::filesystem::path& path, const ReadLimits& limits) : limits_(limits) {
    zip_ = std::make_unique<ZipArchive>(path, limits_);

    std::string workbook_part = "xl/workbook.xml";
    for (const auto& [id, rel] : read_relationships(*zip_, "")) {
        if (ends_with(rel.type, "/officeDocument")) {
            workbook_part = rel.target;
            break;
        }
    }
    auto bytes = zip_->read_all(workbook_part, kMetaPartCap);
    if (!bytes) throw FormatError("不是 xlsx 工作簿（缺少 " + workbook_part + "）");
    pugi::xml_document doc;
    parse_xml(doc, *bytes, workbook_part);
    bytes.reset();

    auto rels = read_relationships(*zip_, workbook_part);
    for (const auto& [id, rel] : rels) {
        if (ends_with(rel.type, "/sharedStrings")) shared_strings_part_ = rel.target;
        if (ends_with(rel.type, "/styles")) styles_part_ = rel.target;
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
            if (an.find(':') != std::string_view::npos && local_name(a.name()) == "id") rel_id = a.value();
        }
        auto it = rels.find(rel_id);
        if (it == rels.end()) throw FormatError("工作表“" + std::string(s.attribute("name").value()) + "”缺少关系");
        // Chart sheets and dialog sheets hold no cells.
        if (!ends_with(it->second.type, "/worksheet")) continue;
        names_.push_back(s.attribute("name").value());
        parts_.push_back(it->second.target);
    }
}

XlsxWorkbook::~XlsxWorkbook() = default;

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
        auto it = custom.find(id);
        date_styles_.push_back(it != custom.end() ? it->second : is_builtin_date_format(id));
    }
}

void XlsxWorkbook::load_shared_strings() {
    auto pool = std::make_shared<TextPool>();
    if (!shared_strings_part_.empty() && zip_->has(shared_strings_part_)) {
        auto entry = zip_->open(shared_strings_part_);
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
                    pool->add(current);
                }
            } else if (in_t) {
                current.append(xs.text());
            }
        }
    }
    pool->shrink();
    shared_ = std::move(pool);
}

Sheet XlsxWorkbook::read_sheet(std::size_t index) {
    if (index >= parts_.size()) throw FormatError("工作表不存在");
    if (!styles_loaded_) load_styles();
    if (!shared_) load_shared_strings();

    const std::string& part = parts_[index];
    auto entry = zip_->open(part);
    XmlStream xs([&](char* dst, std::size_t cap) { return entry->read(dst, cap); }, part);
    SheetBuilder builder(names_[index], shared_, limits_);

    auto bad_ref = [&](std::string_view ref) -> FormatError {
        return FormatError("单元格引用无效（" + part + "）：" + std::string(ref.substr(0, 16)));
    };

    XmlStream::Event e;
    // Everything before <sheetData> (views, column widths) is skipped whole.
    bool found = false;
    while ((e = xs.next()) != XmlStream::Event::eof) {
        if (e != XmlStream::Event::start) continue;
        if (xs.name() == "sheetData") {
            found = true;
            break;
        }
        if (xs.name() != "worksheet") xs.skip_element();
    }
    if (!found) return builder.finish();

    std::uint32_t row = 0;          // current row, 0-based
    bool any_row = false;
    std::uint32_t next_col = 0;
    // The cell being read.
    bool in_cell = false, in_v = false, in_is = false, in_t = false, have_v = false, have_is = false;
    std::uint32_t cell_row = 0, cell_col = 0;
    ValueType type = ValueType::number;
    bool date_style = false;
    std::string v, inline_text;

    auto finish_cell = [&]() {
        switch (type) {
            case ValueType::shared: {
                if (!have_v || trim_ascii(v).empty()) return;
                auto idx = core::parse_int(trim_ascii(v));
                if (!idx || *idx < 0 || std::uint64_t(*idx) >= shared_->size()) {
                    throw FormatError("共享字符串索引无效（" + part + "）");
                }
                builder.add_shared_text(cell_row, cell_col, std::uint32_t(*idx));
                return;
            }
            case ValueType::inline_text:
                if (have_is) {
                    decode_ooxml_escapes(inline_text);
                    builder.add_text(cell_row, cell_col, inline_text);
                } else if (have_v) {
                    decode_ooxml_escapes(v);
                    builder.add_text(cell_row, cell_col, v);
                }
                return;
            case ValueType::formula_text:
                if (have_v) {
                    decode_ooxml_escapes(v);
                    builder.add_text(cell_row, cell_col, v);
                }
                return;
            case ValueType::boolean: {
                if (!have_v) return;
                std::string_view t = trim_ascii(v);
                if (t == "true") builder.add_boolean(cell_row, cell_col, true);
                else if (t == "false") builder.add_boolean(cell_row, cell_col, false);
                else if (auto n = core::parse_number(t)) builder.add_boolean(cell_row, cell_col, *n != 0);
                return;
            }
            case ValueType::error:
                if (have_v) builder.add_error(cell_row, cell_col, trim_ascii(v));
                return;
            case ValueType::iso_date:
                if (have_v) builder.add_iso_date(cell_row, cell_col, trim_ascii(v));
                return;
            case ValueType::number: {
                if (!have_v) return;
                std::string_view t = trim_ascii(v);
                if (t.empty()) return;
                if (auto n = core::parse_number(t)) {
                    builder.add_number(cell_row, cell_col, *n, date_style);
                } else {
                    builder.add_text(cell_row, cell_col, v);  // not a number after all: keep what is there
                }
                return;
            }
        }
    };

    while ((e = xs.next()) != XmlStream::Event::eof) {
        if (e == XmlStream::Event::text) {
            if (in_v) v.append(xs.text());
            else if (in_t) inline_text.append(xs.text());
            continue;
        }
        std::string_view n = xs.name();
        if (e == XmlStream::Event::start) {
            if (in_cell) {
                if (n == "v") {
                    in_v = have_v = true;
                } else if (n == "is") {
                    in_is = have_is = true;
                } else if (in_is && n == "t") {
                    in_t = true;
                } else if (in_is && n == "r") {
                    // A rich-text run: its <t> is part of the cell's text, its <rPr> is not.
                } else {
                    xs.skip_element();  // formulas, phonetic runs, run properties, extensions
                }
            } else if (n == "row") {
                std::string_view r = xs.attr("r");
                if (!r.empty()) {
                    if (!parse_row_number(r, row)) throw bad_ref(r);
                } else if (any_row) {
                    if (row + 1 >= kMaxRows) throw bad_ref("row");
                    ++row;
                } else {
                    row = 0;
                }
                any_row = true;
                next_col = 0;
            } else if (n == "c") {
                std::string_view r = xs.attr("r");
                if (!r.empty()) {
                    if (!parse_cell_ref(r, cell_row, cell_col)) throw bad_ref(r);
                } else {
                    if (next_col >= kMaxCols) throw bad_ref("c");
                    cell_row = row;
                    cell_col = next_col;
                }
                next_col = cell_col + 1;
                type = value_type(xs.attr("t"));
                date_style = false;
                std::string_view s = xs.attr("s");
                if (!s.empty()) {
                    auto idx = core::parse_int(trim_ascii(s));
                    date_style = idx && *idx >= 0 && std::uint64_t(*idx) < date_styles_.size() && date_styles_[std::size_t(*idx)];
                }
                in_cell = true;
                have_v = have_is = false;
                v.clear();
                inline_text.clear();
            } else {
                xs.skip_element();
            }
        } else {  // end
            if (in_cell) {
                if (n == "v") in_v = false;
                else if (n == "t") in_t = false;
                else if (n == "is") in_is = false;
                else if (n == "c") {
                    in_cell = in_v = in_is = in_t = false;
                    finish_cell();
                }
            } else if (n == "sheetData") {
                break;  // nothing after the cell table matters
            }
        }
    }
    return builder.finish();
}

}  // namespace quorin::formats
