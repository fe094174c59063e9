// A small reader of the parts of a written workbook that the value reader does not expose:
// formulas, merges, frozen panes, row heights, column widths and number formats.
#pragma once
#include <pugixml.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/zip_archive.hpp"

namespace quorin::test {

// Opens a written workbook as a zip and parses its XML parts directly, so that tests can look at
// what is stored in the file. The shared strings and styles are read first, because cells refer to
// both by index. Then the sheets are walked in workbook order and collected with their names. An
// absent part or attribute reads as empty and raises no error, so a wrong file mostly shows up as
// missing values.
struct XmlCell {
    std::string formula;  // without "="
    std::string value;    // the stored or cached value (shared strings resolved)
    std::string num_format;
    std::string type;  // the cell's "t": "" for a number, "str" for a formula's text result, "s" …
};

struct XmlSheet {
    std::map<std::string, XmlCell> cells;  // by reference, "B3"
    std::vector<std::string> merges;
    std::string frozen_split;  // ySplit of a frozen pane
    std::map<int, double> row_heights;      // points, by row number
    std::map<int, double> col_widths;       // by column index from 0
    // An absent cell gives one shared empty cell, so a check against "" cannot tell a missing cell
    // from an empty one. The maps of heights and widths have no such fallback: their own at()
    // throws for an unknown key.
    const XmlCell& at(const std::string& ref) const {
        static const XmlCell none;
        auto it = cells.find(ref);
        return it == cells.end() ? none : it->second;
    }
};

struct XmlBook {
    std::vector<std::string> names;
    std::vector<XmlSheet> sheets;
};

inline XmlBook read_xml_book(const std::filesystem::path& path) {
    formats::ReadLimits limits;
    formats::ZipArchive zip(path, limits);
    // The document is handed out by pointer and must outlive the nodes taken from it, since
    // pugixml nodes are only handles into it.
    auto part = [&](const char* name) {
        auto doc = std::make_unique<pugi::xml_document>();
        auto text = zip.read_all(name, 1u << 30);
        if (text) doc->load_buffer(text->data(), text->size());
        return doc;
    };
    std::vector<std::string> shared;
    auto sst = part("xl/sharedStrings.xml");
    // An entry without a direct text child still adds an empty string, because cells count on the
    // positions.
    for (auto si : sst->child("sst").children("si")) shared.push_back(si.child("t").text().get());
    // Built-in format ids may be used without being declared in the styles part, so the needed
    // ones are seeded here. An id known from neither place gives an empty code.
    std::map<int, std::string> fmt_codes = {{0, "General"}, {2, "0.00"}, {3, "#,##0"}, {10, "0.00%"}};
    auto styles = part("xl/styles.xml");
    for (auto f : styles->child("styleSheet").child("numFmts").children("numFmt"))
        fmt_codes[f.attribute("numFmtId").as_int()] = f.attribute("formatCode").value();
    std::vector<std::string> xf_format;
    for (auto xf : styles->child("styleSheet").child("cellXfs").children("xf"))
        xf_format.push_back(fmt_codes[xf.attribute("numFmtId").as_int()]);

    XmlBook book;
    auto wb = part("xl/workbook.xml");
    // The nth sheet of the workbook is taken to be sheetN.xml, counted from 1.
    int index = 1;
    for (auto s : wb->child("workbook").child("sheets").children("sheet")) {
        book.names.push_back(s.attribute("name").value());
        std::string name = "xl/worksheets/sheet" + std::to_string(index++) + ".xml";
        auto doc = part(name.c_str());
        auto ws = doc->child("worksheet");
        XmlSheet sheet;
        auto pane = ws.child("sheetViews").child("sheetView").child("pane");
        if (std::string(pane.attribute("state").value()) == "frozen") sheet.frozen_split = pane.attribute("ySplit").value();
        for (auto m : ws.child("mergeCells").children("mergeCell")) sheet.merges.push_back(m.attribute("ref").value());
        for (auto c : ws.child("cols").children("col"))
            for (int i = c.attribute("min").as_int(); i <= c.attribute("max").as_int(); ++i)
                sheet.col_widths[i - 1] = c.attribute("width").as_double();
        for (auto row : ws.child("sheetData").children("row")) {
            if (row.attribute("ht")) sheet.row_heights[row.attribute("r").as_int()] = row.attribute("ht").as_double();
            for (auto c : row.children("c")) {
                XmlCell cell;
                cell.formula = c.child("f").text().get();
                cell.value = c.child("v").text().get();
                cell.type = c.attribute("t").value();
                // The stored value of a shared string is its index. A missing or out-of-range
                // index throws and so fails the test.
                if (std::string(c.attribute("t").value()) == "s") cell.value = shared.at(std::stoul(cell.value));
                // A cell without a style attribute reads as 0 and takes the first format.
                std::size_t s = c.attribute("s").as_uint();
                cell.num_format = s < xf_format.size() ? xf_format[s] : "";
                sheet.cells[c.attribute("r").value()] = cell;
            }
        }
        book.sheets.push_back(std::move(sheet));
    }
    return book;
}

}  // namespace quorin::test
