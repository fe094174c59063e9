// What the .xls reader takes from a workbook's BIFF8 records itself, beside FreeXL: whether
// it is encrypted, the code page it declares and where those bytes lie in the file, and the
// stored results of its formula cells (FreeXL leaves a formula cell empty). It runs on
// bytes from anywhere, so every walk is bounded by the stream: each record is looked at
// once however many sheet entries name it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::formats {

struct FormulaResult {
    std::uint32_t row = 0, col = 0;
    char kind = 'N';  // N number, B truth value, R error, T text
    bool date = false;
    double number = 0;
    std::string text;
};

struct BiffScan {
    bool encrypted = false;
    bool biff8 = false;
    // The code page the workbook declares, and where in the file its two bytes lie.
    std::optional<unsigned> code_page;
    std::uint64_t code_page_at[2] = {0, 0};
    // Worksheets in the workbook's order; `results` indexes `formulas`, which holds each
    // distinct sheet's formula cells once (entries naming the same records share them).
    struct Entry {
        std::string name;
        std::size_t results = 0;
    };
    std::vector<Entry> sheets;
    std::vector<std::vector<FormulaResult>> formulas;
};

// Reads the container and walks the workbook stream; throws FormatError when the container
// is damaged. A stream that is not BIFF8 answers with biff8 false and no sheets.
BiffScan scan_biff(std::string_view file_bytes);

}  // namespace quorin::formats
