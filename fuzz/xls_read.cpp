// A legacy .xls workbook from anywhere, read as an import reads it: FreeXL runs in a
// forked child, and this process decodes what comes back. The child may fail in any way;
// this side must turn every outcome into sheets or a FormatError.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "formats/sheet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quorin-fuzz-" + std::to_string(::getpid()) + ".xls");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    quorin::formats::ReadLimits limits;
    limits.max_cells = 100000;
    limits.max_text_bytes = 4u << 20;
    try {
        auto book = quorin::formats::open_workbook(path, limits);
        for (std::size_t i = 0; i < book->sheet_names().size(); ++i) {
            auto sheet = book->read_sheet(i);
            for (std::size_t r = 0; r < sheet.rows(); ++r)
                for (std::size_t c = 0; c < sheet.cols(); ++c) (void)sheet.at(r, c).text.size();
        }
    } catch (const quorin::formats::FormatError&) {
    }
    return 0;
}
