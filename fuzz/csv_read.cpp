// A CSV file someone exported from a spreadsheet, or anything renamed to .csv: both ways
// of reading it must agree, and every failure must be a FormatError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "formats/csv_reader.hpp"

using namespace quorin::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ReadLimits limits;
    limits.max_cells = 5000;
    std::vector<CsvRecord> whole;
    bool whole_ok = true;
    try {
        whole = parse_csv(text, limits);
    } catch (const FormatError&) {
        whole_ok = false;
    }
    std::vector<CsvRecord> streamed;
    bool streamed_ok = true;
    try {
        parse_csv(text, limits, [&](CsvRecord&& r) { streamed.push_back(std::move(r)); });
    } catch (const FormatError&) {
        streamed_ok = false;
    }
    if (whole_ok != streamed_ok) std::abort();
    if (whole_ok && whole != streamed) std::abort();
    return 0;
}
