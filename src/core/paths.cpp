#include "core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/text.hpp"

namespace quorin::core {
namespace fs = std::filesystem;

static const char* env(const char* name) { return std::getenv(name); }

static fs::path data_base() {
    if (const char* a = env("APPDATA")) {
        // A value that is not valid Unicode falls back to ".", as the data folder's rule says.
        if (!is_valid_utf8(a)) return ".";
        return fs::path(a);
    }
    if (const char* x = env("XDG_DATA_HOME"); x && *x) return fs::path(x);
    if (const char* h = env("HOME"); h && *h) return fs::path(h) / ".local" / "share";
    return ".";
}

fs::path data_dir() { return data_base() / "morvanta"; }
fs::path db_path() { return data_dir() / "customers.db"; }

fs::path local_app_data_base() {
    if (const char* l = env("LOCALAPPDATA"); l && is_valid_utf8(l)) return fs::path(l);
    if (const char* x = env("XDG_DATA_HOME"); x && *x) return fs::path(x);
    if (const char* h = env("HOME"); h && *h) return fs::path(h) / ".local" / "share";
    return ".";
}

fs::path user_profile_dir() {
    if (const char* u = env("USERPROFILE"); u && *u) return fs::path(u);
    if (const char* h = env("HOME"); h && *h) return fs::path(h);
    return ".";
}

namespace {

// The home folder as the desktop's files name it ("$HOME").
fs::path home_dir() {
    if (const char* h = env("HOME"); h && *h) return fs::path(h);
    return user_profile_dir();
}

// A Downloads folder named by the desktop is taken only as an absolute path of valid
// UTF-8: a relative or foreign value ("C:\\Users\\x\\Downloads") would make a folder of
// that name wherever the program was started.
std::optional<fs::path> usable_folder(const std::string& value) {
    if (value.empty() || value.front() != '/' || !is_valid_utf8(value)) return std::nullopt;
    return fs::path(value);
}

// XDG_DOWNLOAD_DIR from the user-dirs file, read as the desktop's own library reads it: a
// line `XDG_DOWNLOAD_DIR="$HOME/下载"` or `="/absolute/path"`, a backslash keeping the
// character after it; comments and any other form ignored.
std::optional<fs::path> user_dirs_download() {
    fs::path config;
    if (const char* x = env("XDG_CONFIG_HOME"); x && *x == '/') config = x;
    else config = home_dir() / ".config";
    std::string text;
    if (!read_file(config / "user-dirs.dirs", text)) return std::nullopt;
    std::optional<fs::path> found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        static constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() != '=') continue;
        line.remove_prefix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() != '"') continue;
        line.remove_prefix(1);
        std::string value;
        bool from_home = false;
        if (line.substr(0, 5) == "$HOME" && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
            from_home = true;
            line.remove_prefix(5);
        } else if (line.empty() || line.front() != '/') {
            continue;
        }
        bool closed = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') {
                closed = true;
                break;
            }
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        if (!closed) continue;
        if (from_home) value = home_dir().string() + value;
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        // The last line that names the folder counts, as in the desktop's own reading.
        if (auto folder = usable_folder(value)) found = folder;
    }
    return found;
}

}  // namespace

fs::path downloads_dir() {
    if (const char* d = env("XDG_DOWNLOAD_DIR"); d && *d)
        if (auto folder = usable_folder(d)) return *folder;
    if (auto folder = user_dirs_download()) return *folder;
    return user_profile_dir() / "Downloads";
}

bool ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    if (!dir.parent_path().empty() && dir.parent_path() != dir) ensure_private_dir(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    return fs::is_directory(dir, ec);
}

int open_own_folder(const fs::path& dir, std::string* error, unsigned mode) {
    auto fail = [&](int err) {
        if (error) *error = os_error_text(err);
        return -1;
    };
    if (!dir.parent_path().empty() && dir.parent_path() != dir) ensure_private_dir(dir.parent_path());
    // A few rounds: another process may put a link back between our steps; each round
    // removes it again, and the descriptor is only ever of a real folder.
    for (int round = 0; round < 8; ++round) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        int err = errno;
        struct stat st {};
        if (err == ENOENT) {
            if (::mkdir(dir.c_str(), mode_t(mode)) != 0 && errno != EEXIST) return fail(errno);
            continue;
        }
        if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (::unlink(dir.c_str()) != 0 && errno != ENOENT) return fail(errno);
            continue;
        }
        return fail(err);
    }
    return fail(ELOOP);
}

std::optional<std::string> make_own_folder(const fs::path& dir, unsigned mode) {
    std::string error;
    int fd = open_own_folder(dir, &error, mode);
    if (fd < 0) return error;
    ::close(fd);
    return std::nullopt;
}

}  // namespace quorin::core
