// The parts of the .xls reader that run in this process on a file from anywhere: the
// compound-file container and the BIFF record walk. (FreeXL runs in a forked child, where a
// memory error comes back as a refusal that a fuzzer would take for an answer; xls_read
// covers that path from the outside.) Besides the sanitizers, it checks what the reader
// promises: every place file_offset names holds the byte the stream read, the code page's
// place is in the file, and each sheet's results exist.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/biff_scan.hpp"
#include "formats/compound_file.hpp"

namespace {

void check_offsets(std::string_view file, const quorin::formats::CompoundFile& cf, const std::string& name) {
    std::string stream;
    try {
        stream = cf.read_stream(name);
    } catch (const quorin::formats::FormatError&) {
        return;
    }
    if (stream.empty()) return;
    for (std::size_t k : {std::size_t(0), stream.size() / 2, stream.size() - 1}) {
        const auto at = cf.file_offset(name, k);  // the stream was read: its bytes have places
        if (at >= file.size() || file[at] != stream[k]) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    try {
        const quorin::formats::CompoundFile cf(file);
        for (const auto& name : cf.stream_names()) check_offsets(file, cf, name);
    } catch (const quorin::formats::FormatError&) {
    }
    try {
        const auto scan = quorin::formats::scan_biff(file);
        if (scan.code_page && (scan.code_page_at[0] >= size || scan.code_page_at[1] >= size)) __builtin_trap();
        for (const auto& sheet : scan.sheets) {
            if (sheet.results >= scan.formulas.size()) __builtin_trap();
        }
        if (scan.formulas.size() > scan.sheets.size()) __builtin_trap();
    } catch (const quorin::formats::FormatError&) {
    }
    return 0;
}
