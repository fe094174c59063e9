// A plugin package from the market or from anywhere the user picked it, expanded as an
// install expands it (see zip_input.hpp for how the input becomes a package). Whatever
// the package holds, nothing may land outside the destination folder: the destination
// sits alone in a sandbox folder, which must hold nothing else afterwards.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "formats/zip_extract.hpp"
#include "zip_input.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path root = fs::temp_directory_path() / ("quorin-fuzz-unzip-" + std::to_string(::getpid()));
    static const fs::path zip_path = root / "package.zip";
    static const fs::path sandbox = root / "sandbox";
    static const fs::path dest = sandbox / "plugin";
    std::error_code ec;
    fs::remove_all(sandbox, ec);
    fs::create_directories(sandbox);
    if (!quorin_fuzz::write_zip_input(std::string_view(reinterpret_cast<const char*>(data), size), zip_path)) return 0;

    auto error = quorin::formats::expand_zip_archive(zip_path, dest, 1u << 20);
    if (error && error->rfind("解压失败：", 0) != 0) std::abort();
    for (const auto& entry : fs::directory_iterator(sandbox))
        if (entry.path() != dest) std::abort();
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path() != sandbox && entry.path() != zip_path) std::abort();
    return 0;
}
