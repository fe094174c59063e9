// Report workbooks as LibreOffice shows them: each worksheet converted to CSV with the cells'
// displayed texts, once recalculating every formula on load and once keeping the results
// stored in the file; and the texts the page's preview shows for the same SheetSpec.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "plugin_engine/values.hpp"

namespace quorin::test {

using CsvRows = std::vector<std::vector<std::string>>;

inline CsvRows read_csv(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    CsvRows rows(1);
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') quoted = true;
        else if (c == ',') rows.back().push_back(std::move(field)), field.clear();
        else if (c == '\n') {
            rows.back().push_back(std::move(field));
            field.clear();
            rows.emplace_back();
        } else if (c != '\r') field += c;
    }
    if (!field.empty() || !rows.back().empty()) rows.back().push_back(field);
    else rows.pop_back();
    return rows;
}

// Converts every worksheet of `xlsx` to "<stem>-<sheet>.csv" in `out`. `recalc` chooses
// LibreOffice's own setting for workbooks from Excel: recalculate always, or never (then
// the results stored in the file are shown). `shown` keeps the cells' formatted texts.
inline void libreoffice_csv(const std::filesystem::path& xlsx, const std::filesystem::path& out, bool recalc,
                            bool shown = true) {
    namespace fs = std::filesystem;
    const fs::path profile = out / "lo-profile";
    fs::create_directories(profile / "user");
    std::ofstream(profile / "user" / "registrymodifications.xcu")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
           "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
           "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop oor:name=\"OOXMLRecalcMode\" "
           "oor:op=\"fuse\"><value>"
        << (recalc ? 0 : 1) << "</value></prop></item>\n</oor:items>\n";
    std::string cmd = "soffice -env:UserInstallation=file://" + profile.string() +
                      " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true," +
                      (shown ? "true" : "false") + ",false,false,-1' --outdir '" + out.string() + "' '" +
                      xlsx.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A number with `digits` decimals as the page prints it: the exact binary value rounded
// half away from zero (toFixed and Intl's halfExpand), a negative zero keeping its sign.
inline std::string fixed_text(double x, int digits) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.60f", std::fabs(x));
    std::string s = buf;
    std::size_t point = s.find('.');
    std::string kept = s.substr(0, point + (digits ? digits + 1 : 0));
    if (s[point + digits + 1] >= '5') {
        // Carry one into the last kept digit.
        int i = int(kept.size()) - 1;
        for (; i >= 0; --i) {
            if (kept[i] == '.') continue;
            if (kept[i] == '9') kept[i] = '0';
            else { ++kept[i]; break; }
        }
        if (i < 0) kept.insert(kept.begin(), '1');
    }
    return (std::signbit(x) ? "-" : "") + kept;
}

// A number's text with group separators in its whole part, as the page's zh-CN number
// format writes it: "-79584.00" gives "-79,584.00".
inline std::string grouped(const std::string& text) {
    const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    std::size_t end = text.find('.');
    if (end == std::string::npos) end = text.size();
    std::string out = text.substr(0, start);
    for (std::size_t i = start; i < end; ++i) {
        out += text[i];
        const std::size_t left = end - i - 1;
        if (left > 0 && left % 3 == 0) out += ',';
    }
    return out + text.substr(end);
}

// The preview's text of a cell: "—" for no value, percents with one decimal, whole numbers
// and amounts with group separators and no or two decimals, change rates with their sign,
// other values as they are.
inline std::string preview_text(const json* v, const std::string& kind, const std::string& key = {}) {
    if (!v || v->is_null() || (v->is_string() && (v->get<std::string>().empty() || v->get<std::string>() == "\u2014")))
        return "\u2014";
    if (kind == "pct" || kind == "int" || kind == "num") {
        auto x = plugin_engine::json_number(*v);
        if (!x) return v->is_string() ? v->get<std::string>() : v->dump();
        // a change rate carries its sign
        const bool signed_rate = (key == "mom" || key == "yoy") && *x >= 0;
        if (kind == "pct") return (signed_rate ? "+" : "") + fixed_text(*x * 100, 1) + "%";
        return grouped(fixed_text(*x, kind == "int" ? 0 : 2));
    }
    if (v->is_string()) return v->get<std::string>();
    return v->is_number() ? plugin_engine::plain_number_text(*plugin_engine::json_number(*v)) : v->dump();
}

// A cell as LibreOffice shows it, in the preview's terms, group separators included. An
// empty cell stays empty: where the preview shows "—" the workbook must too.
inline std::string shown_text(std::string s) { return s; }

// The lines a worksheet shows, by sheet row: the title, the header, the data rows, the
// total row and the subtotal rows, each cell as the preview shows that row's value.
inline CsvRows preview_grid(const json& spec, const std::string& period) {
    const json& cols = spec["columns"];
    auto kind_of = [&](const json& c) { return c.contains("kind") && c["kind"].is_string() ? c["kind"].get<std::string>() : std::string("num"); };
    auto cell = [&](const json& row, const json& c) {
        const std::string key = c.value("key", "");
        return preview_text(row.is_object() && row.contains(key) ? &row[key] : nullptr, kind_of(c), key);
    };
    CsvRows grid;
    const std::string scope = spec.contains("periodText") ? spec["periodText"].get<std::string>() : period.empty() ? "全部" : period;
    grid.push_back({"每日周报 · " + spec["name"].get<std::string>() + "（" + scope + "）单位：万元"});
    grid.emplace_back();
    for (const json& c : cols) grid.back().push_back(c.value("name", ""));
    for (const json& row : spec["rows"]) {
        grid.emplace_back();
        for (const json& c : cols) grid.back().push_back(cell(row, c));
    }
    const std::size_t first_after_rows = grid.size();
    if (spec.contains("totalRow")) {
        // The label stands in the first text column; the other columns show their totals.
        grid.emplace_back();
        std::size_t label = cols.size();
        for (std::size_t i = 0; i < cols.size() && label == cols.size(); ++i)
            if (kind_of(cols[i]) == "text") label = i;
        for (std::size_t i = 0; i < cols.size(); ++i)
            grid.back().push_back(i == label ? "合计" : cell(spec["totalRow"], cols[i]));
    }
    if (spec.contains("subtotalRows"))
        for (const json& s : spec["subtotalRows"]) {
            grid.emplace_back();
            for (std::size_t i = 0; i < cols.size(); ++i)
                grid.back().push_back(i == 0 ? s.value("groupName", "") : i == 1 ? "小计" : cell(s, cols[i]));
        }
    // Without data rows the sheet's empty text takes the first cell of row 3.
    if (spec["rows"].empty()) {
        if (grid.size() == first_after_rows) grid.emplace_back(1);
        grid[first_after_rows][0] = spec.value("emptyText", "当前期间暂无数据");
    }
    return grid;
}

// Every cell LibreOffice shows equals the preview's text (the title line by its first cell).
inline void expect_shows_preview(const CsvRows& shown, const json& spec, const std::string& period,
                                 const std::string& what) {
    CsvRows want = preview_grid(spec, period);
    ASSERT_EQ(shown.size(), want.size()) << what;
    EXPECT_EQ(shown[0].at(0), want[0][0]) << what;
    for (std::size_t r = 1; r < want.size(); ++r) {
        ASSERT_GE(shown[r].size(), want[r].size()) << what << " row " << r + 1;
        for (std::size_t c = 0; c < want[r].size(); ++c) {
            std::string expect = r == 1 ? want[r][c] : shown_text(want[r][c]);
            std::string got = r == 1 ? shown[r][c] : shown_text(shown[r][c]);
            EXPECT_EQ(got, expect) << what << " row " << r + 1 << " column " << spec["columns"][c].value("key", "") << " ("
                                   << spec["columns"][c].value("expr", "") << ")";
        }
    }
}

}  // namespace quorin::test
