#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "formats/biff_scan.hpp"
#include "formats/compound_fixture.hpp"
#include "formats/csv_reader.hpp"
#include "formats/sheet.hpp"
#include "formats/xls_fixture.hpp"
#include "formats/xls_reader.hpp"
#include "formats/xlsx_fixture.hpp"
#include "support/harness.hpp"

namespace quorin::formats {
namespace {

TEST(XlsReader, ReadsLegacyWorkbookLikeTheXlsxReader) {
    test::TempDataDir dir;
    // Named .xlsx on purpose: the content decides the reader.
    auto path = dir.root() / "legacy.xlsx";
    test::write_xls(path);
    auto book = open_workbook(path);
    ASSERT_EQ(book->sheet_names(), (std::vector<std::string>{"客户", "第二"}));
    Sheet s = book->read_sheet(0);
    EXPECT_EQ(s.name(), "客户");
    EXPECT_EQ(s.top(), 1u);
    EXPECT_EQ(s.left(), 1u);
    ASSERT_EQ(s.rows(), 4u);
    ASSERT_EQ(s.cols(), 2u);
    EXPECT_EQ(s.at(0, 0).text, "名称");
    EXPECT_EQ(s.at(0, 1).text, "数量");
    EXPECT_EQ(s.at(1, 0).text, "牛奶");
    EXPECT_EQ(s.at(1, 1).kind, CellKind::number);
    EXPECT_EQ(s.at(1, 1).number, 7);
    EXPECT_TRUE(s.at(2, 0).is_date());
    EXPECT_EQ(s.at(2, 0).number, 45292);
    EXPECT_FALSE(s.at(2, 1).is_date());
    EXPECT_EQ(s.at(2, 1).number, 12.5);
    EXPECT_EQ(s.at(3, 0).number, 1);  // TRUE
    EXPECT_EQ(s.at(3, 1).kind, CellKind::empty);

    Sheet second = book->read_sheet(1);
    ASSERT_EQ(second.rows(), 250u);
    EXPECT_EQ(second.at(249, 0).number, 250);

    // And an xlsx named .xls goes to the xlsx reader.
    auto renamed = dir.root() / "modern.xls";
    test::write_xlsx(renamed, {{"S", R"(<row r="1"><c r="A1"><v>5</v></c></row>)"}});
    EXPECT_EQ(open_workbook(renamed)->read_sheet(0).at(0, 0).number, 5);
}

// A file opened once is read through that descriptor alone: whatever is put at its name
// afterwards (here a file of other content) is never read in its place.
TEST(OpenedFiles, AreReadThroughTheirDescriptorNotTheirName) {
    test::TempDataDir dir;
    const auto xls = dir.root() / "a.xls", xlsx = dir.root() / "a.xlsx", csv = dir.root() / "a.csv";
    test::write_xls(xls);
    test::write_xlsx(xlsx, {{"S", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>名称</t></is></c></row>)"}});
    std::ofstream(csv) << "名称,数量\n";
    const auto other = dir.root() / "other.csv";
    for (const auto& path : {xls, xlsx, csv}) {
        SCOPED_TRACE(path.filename().string());
        auto file = open_input_file(path);
        std::ofstream(other) << "别的,内容\n";
        std::filesystem::rename(other, path);
        std::string first;
        if (path == csv) {
            read_csv_file(std::move(file), {}, [&](CsvRecord&& r) {
                if (first.empty()) first = std::string(r.at(0));
            });
        } else {
            first = open_workbook(std::move(file), {})->read_sheet(0).at(0, 0).text;
        }
        EXPECT_EQ(first, "名称");
    }
}

TEST(XlsReader, CapsAndBrokenFiles) {
    test::TempDataDir dir;
    auto path = dir.root() / "a.xls";
    test::write_xls(path);
    // 15 + 250 cells in all: the declared sizes are checked before FreeXL allocates.
    ReadLimits cells;
    cells.max_cells = 264;
    try {
        open_workbook(path, cells);
        ADD_FAILURE() << "no error";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "工作簿使用区域超过 264 个单元格上限");
    }
    cells.max_cells = 265;
    EXPECT_EQ(open_workbook(path, cells)->read_sheet(1).rows(), 250u);

    // The OLE signature with nothing usable behind it.
    auto broken = dir.root() / "broken.xls";
    std::ofstream(broken, std::ios::binary) << std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) << std::string(600, '\0');
    EXPECT_THROW(open_workbook(broken), FormatError);
}

TEST(XlsReader, DamagedFilesAnswerAsDamaged) {
    test::TempDataDir dir;
    auto good = dir.root() / "good.xls";
    test::write_xls(good);
    std::string bytes;
    {
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Found by fuzzing: records that make FreeXL hand iconv a stack buffer with a length far
    // past its end. Whatever code page the workbook declares, that is damage, not a charset
    // the system lacks.
    std::string overread;
    {
        std::ifstream in(std::string(QUORIN_TEST_DATA) + "/iconv_overread.xls", std::ios::binary);
        overread.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto with_code_page = [&](unsigned page) {
        std::string b = overread;
        auto at = b.find(std::string("\x42\x00\x02\x00", 4));  // the CODEPAGE record
        EXPECT_NE(at, std::string::npos);
        b[at + 4] = char(page & 0xFF);
        b[at + 5] = char(page >> 8);
        return b;
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* answer;  // how the answer starts
    } cases[] = {
        {"charset overread, GBK as found", overread, "xls 文件已损坏"},
        {"charset overread, Windows-1252", with_code_page(1252), "xls 文件已损坏"},
        {"charset overread, UTF-16", with_code_page(1200), "xls 文件已损坏"},
        {"charset overread, Big5", with_code_page(950), "xls 文件已损坏"},
        {"cut short", bytes.substr(0, bytes.size() / 2), "xls 文件已损坏"},
        // The compound file is whole but names no workbook stream any more.
        {"directory sector lost", bytes.substr(0, 1024) + std::string(bytes.size() - 1024, '\0'), "xls 文件中没有工作簿"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.bytes.size(), 512u);
        auto path = dir.root() / "damaged.xls";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        try {
            auto book = open_workbook(path);
            ADD_FAILURE() << "read as a workbook with " << book->sheet_names().size() << " sheets";
        } catch (const FormatError& e) {
            std::string text = e.what();
            EXPECT_EQ(text.rfind(c.answer, 0), 0u) << text;
        }
    }
    // The reader is still whole after them.
    EXPECT_EQ(open_workbook(good)->read_sheet(0).at(0, 0).text, "名称");
}

using test::xls_detail::Bytes;

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

// A sheet of formula results: a date-formatted number, an error, a text whose characters go
// on in two CONTINUE records (8-bit in the middle), a truth value.
Bytes formula_sheet() {
    using namespace test::xls_detail;
    Bytes s = test::biff_dimensions(4, 1);
    append(s, test::biff_formula(0, 0, 1, test::biff_number_result(45292)));
    append(s, test::biff_formula(1, 0, 0, test::biff_special_result(2, 0x07)));
    append(s, test::biff_formula(2, 0, 0, test::biff_special_result(0, 0)));
    {
        Bytes text, more, last;
        u16(text, 300);
        u8(text, 1);
        for (int i = 0; i < 100; ++i) u16(text, 0x7532);  // 甲
        record(s, 0x0207, text);
        u8(more, 0);
        for (int i = 0; i < 100; ++i) u8(more, 'b');
        record(s, 0x003C, more);
        u8(last, 1);
        for (int i = 0; i < 100; ++i) u16(last, 0x4E19);  // 丙
        record(s, 0x003C, last);
    }
    append(s, test::biff_formula(3, 0, 0, test::biff_special_result(1, 1)));
    return s;
}

// Enough plain numbers to lift a workbook stream past the mini stream's 4096 bytes.
Bytes numbers_sheet(unsigned rows) {
    using namespace test::xls_detail;
    Bytes s = test::biff_dimensions(rows, 1);
    for (unsigned r = 0; r < rows; ++r) {
        Bytes b = cell_head(r, 0, 0);
        f64(b, r + 1);
        record(s, 0x0203, b);
    }
    return s;
}

std::string repeat(const char* piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// The same formula results wherever the container keeps the workbook stream, and under a
// code page FreeXL cannot convert (the reader then patches the very bytes it read).
TEST(XlsReader, FormulaResultsReadWhereverTheStreamLies) {
    test::TempDataDir dir;
    const std::string small = test::biff_stream({formula_sheet()}, {{"公式", 0, {}}}, 32768);
    const std::string large = test::biff_stream({formula_sheet(), numbers_sheet(300)}, {{"公式", 0, {}}, {"数", 1, {}}}, 32768);
    ASSERT_LT(small.size(), 4096u);
    ASSERT_GT(large.size(), 4096u);
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"in the mini stream", test::compound_file("Workbook", small, {.mini = true})},
        {"in regular sectors", test::compound_file("Workbook", large)},
        {"named Book", test::compound_file("Book", large)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.root() / "formulas.xls";
        write_bytes(path, c.file);
        Sheet s;
        try {
            s = open_workbook(path)->read_sheet(0);
        } catch (const FormatError& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        ASSERT_EQ(s.rows(), 4u);
        EXPECT_EQ(s.at(0, 0).kind, CellKind::number);
        EXPECT_TRUE(s.at(0, 0).is_date());
        EXPECT_EQ(s.at(0, 0).number, 45292);
        EXPECT_EQ(s.at(1, 0).kind, CellKind::error);
        EXPECT_EQ(s.at(1, 0).text, "#DIV/0!");
        EXPECT_EQ(s.at(2, 0).text, repeat("甲", 100) + std::string(100, 'b') + repeat("丙", 100));
        EXPECT_EQ(s.at(3, 0).kind, CellKind::boolean);
    }
}

// Sheet entries that name the same records share one walk and one set of results, and
// records that several walks reach are looked at by the first only.
TEST(XlsReader, EntriesNamingTheSameRecordsShareOneWalk) {
    std::vector<test::BiffSheetEntry> entries;
    for (int i = 0; i < 50; ++i) entries.push_back({"表" + std::to_string(i), 0, {}});
    const BiffScan scan =
        scan_biff(test::compound_file("Workbook", test::biff_stream({formula_sheet()}, entries, 1200), {.mini = true}));
    ASSERT_EQ(scan.sheets.size(), 50u);
    ASSERT_EQ(scan.formulas.size(), 1u);
    EXPECT_EQ(scan.formulas[0].size(), 4u);
    for (const auto& e : scan.sheets) EXPECT_EQ(e.results, 0u);

    // Entries naming each BOF of a nest of them: the outermost walk reaches every record.
    using namespace test::xls_detail;
    Bytes nest;
    const int depth = 40;
    for (int i = 0; i < depth; ++i) record(nest, 0x0809, bof(0x0010));
    append(nest, test::biff_formula(0, 0, 0, test::biff_number_result(1)));
    for (int i = 0; i < depth; ++i) record(nest, 0x000A, {});
    const std::string plain = test::biff_stream({nest}, {{"外", 0, {}}}, 1200);
    const std::uint32_t outer = std::uint32_t(plain.size() - nest.size() - 24);  // the sheet's own BOF
    std::vector<test::BiffSheetEntry> nested;
    for (int i = 0; i <= depth; ++i) nested.push_back({"层" + std::to_string(i), 0, outer + 20 * i});
    const std::string stream = test::biff_stream({nest}, nested, 1200);
    const BiffScan deep = scan_biff(test::compound_file("Workbook", stream, {.mini = true}));
    ASSERT_EQ(deep.formulas.size(), std::size_t(depth + 1));
    std::size_t results = 0;
    for (const auto& f : deep.formulas) results += f.size();
    EXPECT_LE(results, 1u);
}

// Crafted workbooks that once cost a walk of the whole stream per sheet entry, or a copy of
// a sheet's formula results per entry: entries sharing records are refused as damage at
// once, before FreeXL (whose time grows with entries times records) sees them.
TEST(XlsReader, SheetEntriesSharingRecordsAreDamage) {
    test::TempDataDir dir;
    Bytes formulas = test::biff_dimensions(10000, 1);
    for (unsigned r = 0; r < 10000; ++r) append(formulas, test::biff_formula(r, 0, 0, test::biff_number_result(r)));
    std::vector<test::BiffSheetEntry> many;
    for (int i = 0; i < 10000; ++i) many.push_back({"F" + std::to_string(i), 0, {}});
    struct Case {
        const char* what;
        std::string stream;
    } cases[] = {
        {"40,000 entries naming offset 0", test::biff_stream({}, std::vector<test::BiffSheetEntry>(40000, {"S", 0, 0u}))},
        {"10,000 entries naming one sheet of 10,000 formulas", test::biff_stream({formulas}, many)},
        {"two entries, one sheet", test::biff_stream({formula_sheet()}, {{"甲", 0, {}}, {"乙", 0, {}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.root() / "crafted.xls";
        write_bytes(path, test::compound_file("Workbook", c.stream, {.mini = c.stream.size() < 4096}));
        try {
            auto book = open_workbook(path);
            ADD_FAILURE() << "read " << book->sheet_names().size() << " sheets";
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), "xls 文件已损坏（多个工作表指向同一数据）");
        }
    }
}

// Workbooks saved as .xls by LibreOffice (the .fods beside each is its source). Every
// expectation is what LibreOffice shows for that cell.
TEST(XlsReader, FormulaCellsGiveTheirStoredResults) {
    auto book = open_workbook(std::string(QUORIN_TEST_DATA) + "/lo_formulas.xls");
    ASSERT_EQ(book->sheet_names(), (std::vector<std::string>{"任务"}));
    Sheet s = book->read_sheet(0);
    ASSERT_EQ(s.rows(), 3u);
    ASSERT_EQ(s.cols(), 8u);
    EXPECT_EQ(s.at(1, 0).text, "100211");
    EXPECT_EQ(s.at(1, 2).number, 40);
    struct Case {
        std::size_t row, col;
        CellKind kind;
        double number;
        std::string text;
    } cases[] = {
        {1, 3, CellKind::number, 120, ""},                              // =C2*3
        {2, 3, CellKind::number, 7.0 / 3, ""},                          // =C3/3
        {2, 7, CellKind::number, -7, ""},                               // =-C3
        {1, 4, CellKind::text, 0, "泰安副食-100211"},                   // =B2&"-"&A2, text in a STRING record
        {2, 4, CellKind::text, 0, [] { std::string t; for (int i = 0; i < 300; ++i) t += "长"; return t; }()},
        {1, 5, CellKind::boolean, 1, ""},                               // =C2>10
        {2, 5, CellKind::boolean, 0, ""},                               // =C3>10
        {1, 6, CellKind::error, 0, "#DIV/0!"},                          // =1/0
        {2, 6, CellKind::error, 0, "#N/A"},                             // =NA()
        {1, 7, CellKind::empty, 0, ""},                                 // =""
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.col));
        Cell cell = s.at(c.row, c.col);
        EXPECT_EQ(cell.kind, c.kind);
        if (c.kind == CellKind::number || c.kind == CellKind::boolean) {
            EXPECT_DOUBLE_EQ(cell.number, c.number);
        }
        if (c.kind == CellKind::text || c.kind == CellKind::error) {
            EXPECT_EQ(cell.text, c.text);
        }
        EXPECT_FALSE(cell.is_date());
    }
}

// Whatever code page a BIFF8 workbook declares (Excel for the Mac writes 32768), its text
// is Unicode: the same workbook reads the same under each.
TEST(XlsReader, ReadsSheetsWhateverTheirNames) {
    std::string bytes;
    {
        std::ifstream in(std::string(QUORIN_TEST_DATA) + "/lo_sheet_names.xls", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto at = bytes.find(std::string("\x42\x00\x02\x00\xB0\x04", 6));  // CODEPAGE: UTF-16
    ASSERT_NE(at, std::string::npos);
    test::TempDataDir dir;
    for (unsigned page : {1200u, 32768u, 10000u, 1252u, 0u, 12345u}) {
        SCOPED_TRACE(page);
        bytes[at + 4] = char(page & 0xFF);
        bytes[at + 5] = char(page >> 8);
        const auto path = dir.root() / ("names_" + std::to_string(page) + ".xls");
        std::ofstream(path, std::ios::binary) << bytes;
        auto book = open_workbook(path);
        ASSERT_EQ(book->sheet_names(), (std::vector<std::string>{"Blätt1", "ÖÄÜ", "Blätt3"}));
        Sheet first = book->read_sheet(0);
        ASSERT_EQ(first.rows(), 3u);
        EXPECT_EQ(first.at(0, 2).text, "Anteil");
        EXPECT_TRUE(first.at(1, 0).is_date());  // 2024-01-31
        EXPECT_EQ(first.at(1, 0).number, 45322);
        EXPECT_TRUE(first.at(2, 0).is_date());  // 2024-02-29
        EXPECT_EQ(first.at(2, 0).number, 45351);
        EXPECT_TRUE(first.at(1, 1).is_date());  // 08:30
        EXPECT_NEAR(first.at(1, 1).number, 8.5 / 24, 1e-9);
        EXPECT_NEAR(first.at(2, 1).number, 17.75 / 24, 1e-9);
        EXPECT_FALSE(first.at(1, 2).is_date());  // 12.5%
        EXPECT_EQ(first.at(1, 2).number, 0.125);
        EXPECT_EQ(first.at(2, 2).number, 1.5);
        Sheet second = book->read_sheet(1);
        EXPECT_EQ(second.at(0, 0).text, "Größe");
        EXPECT_EQ(second.at(0, 1).number, 3);
        EXPECT_EQ(book->read_sheet(2).at(0, 0).text, "Ende");
    }
}

// A workbook kept under a password is refused in one text, whether it is an .xls with its
// records encrypted or an .xlsx that Office wrapped, encrypted, in a compound file.
TEST(XlsReader, PasswordProtectedWorkbooksAreRefusedInOneText) {
    test::TempDataDir dir;
    auto xls = dir.root() / "locked.xls";
    test::write_xls(xls, true);

    auto wrapped = dir.root() / "locked.xlsx";
    {
        test::write_xls(wrapped);
        std::string bytes;
        {
            std::ifstream in(wrapped, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        // Rename the one stream as Office names the encrypted package.
        const std::string old_name("W\0o\0r\0k\0b\0o\0o\0k\0", 16);
        auto at = bytes.find(old_name);
        ASSERT_NE(at, std::string::npos);
        const std::string name = "EncryptedPackage";
        for (std::size_t i = 0; i < 32; ++i) bytes[at + i] = i % 2 ? '\0' : name[i / 2];
        bytes[at + 32] = bytes[at + 33] = '\0';
        bytes[at + 0x40] = char(34);
        std::ofstream(wrapped, std::ios::binary | std::ios::trunc) << bytes;
    }
    for (const auto& path : {xls, wrapped}) {
        SCOPED_TRACE(path.filename().string());
        try {
            open_workbook(path);
            ADD_FAILURE() << "read";
        } catch (const FormatError& e) {
            EXPECT_EQ(std::string(e.what()), "工作簿已加密，请在表格程序中取消密码后另存再导入");
        }
    }
}

}  // namespace
}  // namespace quorin::formats
