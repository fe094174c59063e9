// An .xlsx workbook from anywhere, read as an import reads it (see zip_input.hpp for how
// the input becomes a package). Every outcome must be sheets or a FormatError.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "formats/sheet.hpp"
#include "formats/xlsx_reader.hpp"
#include "zip_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quorin-fuzz-" + std::to_string(::getpid()) + ".xlsx");
    if (!quorin_fuzz::write_zip_input(std::string_view(reinterpret_cast<const char*>(data), size), path)) return 0;
    quorin::formats::ReadLimits limits;
    limits.max_cells = 100000;
    limits.max_strings = 100000;
    limits.max_text_bytes = 4u << 20;
    limits.max_part_bytes = 4u << 20;
    try {
        quorin::formats::XlsxWorkbook book(path, limits);
        for (std::size_t i = 0; i < book.sheet_names().size(); ++i) {
            auto sheet = book.read_sheet(i);
            for (std::size_t r = 0; r < sheet.rows(); ++r)
                for (std::size_t c = 0; c < sheet.cols(); ++c) (void)sheet.at(r, c).text.size();
        }
    } catch (const quorin::formats::FormatError&) {
    }
    return 0;
}
