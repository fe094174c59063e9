#include "formats/folder_copy.hpp"

#include <system_error>

namespace quorin::formats {

namespace fs = std::filesystem;

std::optional<std::string> copy_dir_recursive(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return ec.message();
    fs::directory_iterator it(source, ec);
    if (ec) return ec.message();
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return ec.message();
        const fs::path from = it->path();
        const fs::path to = target / from.filename();
        bool is_dir = fs::is_directory(from, ec);  // follows links
        if (ec) return ec.message();
        if (is_dir) {
            if (auto failed = copy_dir_recursive(from, to)) return failed;
            continue;
        }
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return ec.message();
    }
    if (ec) return ec.message();
    return std::nullopt;
}

}  // namespace quorin::formats
