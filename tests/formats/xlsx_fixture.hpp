// Builds small workbook files for tests, part by part, so a test can hold exactly the
// XML that shows a fault (sheet order, rich text, odd references, broken parts).
#pragma once
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorin::test {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// Writes a zip file holding `entries` (deflated).
inline void write_zip(const std::filesystem::path& path, const ZipEntries& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    for (const auto& [name, body] : entries) {
        zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
        zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(src);
            zip_discard(z);
            throw std::runtime_error("zip_file_add failed");
        }
        zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_DEFLATE, 9);
    }
    if (zip_close(z) != 0) {
        zip_discard(z);
        throw std::runtime_error("zip_close failed");
    }
}

struct FixtureSheet {
    std::string name;
    std::string rows;  // the inner XML of <sheetData>
};

// Number formats: the inner XML of <numFmts> and of <cellXfs>. Style 0 is General,
// 1 the built-in date (14), 2 a custom date, 3 a percentage, 4 an elapsed time,
// 5 a scientific format.
inline const char* kFixtureNumFmts =
    R"(<numFmt numFmtId="164" formatCode="yyyy&quot;年&quot;m&quot;月&quot;d&quot;日&quot;"/>)"
    R"(<numFmt numFmtId="165" formatCode="[h]:mm"/>)";
inline const char* kFixtureCellXfs =
    R"(<xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="9"/><xf numFmtId="165"/><xf numFmtId="11"/>)";

inline std::string fixture_sheet_xml(const std::string& rows) {
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
           R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
           R"(<sheetViews><sheetView workbookViewId="0"/></sheetViews><sheetData>)" +
           rows + "</sheetData></worksheet>";
}

// The parts of a plain workbook: sheets in the given order, shared strings as given
// (each item the inner XML of one <si>), the fixture styles.
inline ZipEntries xlsx_parts(const std::vector<FixtureSheet>& sheets, const std::vector<std::string>& shared = {}) {
    const std::string ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    ZipEntries e;
    e.push_back({"[Content_Types].xml",
                 R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"});
    e.push_back({"_rels/.rels", R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                                R"(<Relationship Id="rId1" Type=")" + ns + R"(/officeDocument" Target="xl/workbook.xml"/></Relationships>)"});
    std::string wb = R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r=")" + ns + R"("><sheets>)";
    std::string rels = R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        std::string n = std::to_string(i + 1);
        wb += R"(<sheet name=")" + sheets[i].name + R"(" sheetId=")" + n + R"(" r:id="rIdS)" + n + R"("/>)";
        rels += R"(<Relationship Id="rIdS)" + n + R"(" Type=")" + ns + R"(/worksheet" Target="worksheets/sheet)" + n + R"(.xml"/>)";
        e.push_back({"xl/worksheets/sheet" + n + ".xml", fixture_sheet_xml(sheets[i].rows)});
    }
    wb += "</sheets></workbook>";
    rels += R"(<Relationship Id="rIdSt" Type=")" + ns + R"(/styles" Target="styles.xml"/>)";
    if (!shared.empty()) {
        rels += R"(<Relationship Id="rIdSS" Type=")" + ns + R"(/sharedStrings" Target="sharedStrings.xml"/>)";
        std::string sst = R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
        for (const auto& si : shared) sst += "<si>" + si + "</si>";
        sst += "</sst>";
        e.push_back({"xl/sharedStrings.xml", sst});
    }
    rels += "</Relationships>";
    e.push_back({"xl/workbook.xml", wb});
    e.push_back({"xl/_rels/workbook.xml.rels", rels});
    e.push_back({"xl/styles.xml", std::string(R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts>)") +
                                      kFixtureNumFmts + "</numFmts><cellXfs>" + kFixtureCellXfs + "</cellXfs></styleSheet>"});
    return e;
}

inline void write_xlsx(const std::filesystem::path& path, const std::vector<FixtureSheet>& sheets,
                       const std::vector<std::string>& shared = {}) {
    write_zip(path, xlsx_parts(sheets, shared));
}

}  // namespace quorin::test
