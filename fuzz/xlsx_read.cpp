// An .xlsx workbook from anywhere, read as an import reads it (see zip_input.hpp for how
// the input becomes a package). Every outcome must be sheets or a FormatError.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <filesystem>
#include <string>
#include <string_view>

#include "formats/sheet.hpp"
#include "formats/xlsx_reader.hpp"
#include "zip_input.hpp"

namespace {

// A sheet's rows as text, or the refusal's text.
struct RowsSeen final : quorin::formats::RowSink {
    bool row(std::uint32_t r, std::span<const quorin::formats::PlacedCell> cells) override {
        text += std::to_string(r) + "|";
        for (const auto& p : cells) {
            text += std::to_string(p.col) + ":" + std::to_string(int(p.cell.kind)) + ":" + std::string(p.cell.text) + ":" +
                    quorin::formats::plain_number_text(p.cell.number) + (p.cell.date_format ? "d" : "") + " ";
        }
        text += "\n";
        return true;
    }
    std::string text;
};

}  // namespace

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
        // Each read from a workbook of its own: the first read of a workbook also loads its
        // styles and shared strings, and a fault there is met by that read only.
        quorin::formats::XlsxWorkbook book(path, limits), streaming(path, limits);
        for (std::size_t i = 0; i < book.sheet_names().size(); ++i) {
            // Read whole, and streamed: when the stream goes through, it saw what the whole read saw.
            RowsSeen whole, streamed;
            bool streamed_through = false;
            try {
                streamed_through = streaming.read_rows(i, streamed);
            } catch (const quorin::formats::FormatError& e) {
                streamed_through = true;
                streamed.text = std::string("refused: ") + e.what();
            }
            try {
                auto sheet = book.read_sheet(i);
                for (std::size_t r = 0; r < sheet.rows(); ++r)
                    for (std::size_t c = 0; c < sheet.cols(); ++c) (void)sheet.at(r, c).text.size();
                quorin::formats::emit_rows(sheet, whole);
            } catch (const quorin::formats::FormatError& e) {
                whole.text = std::string("refused: ") + e.what();
            }
            if (streamed_through && streamed.text != whole.text) {
                std::fprintf(stderr, "streamed:\n%s\nwhole:\n%s\n", streamed.text.c_str(), whole.text.c_str());
                std::abort();
            }
        }
    } catch (const quorin::formats::FormatError&) {
    }
    return 0;
}
