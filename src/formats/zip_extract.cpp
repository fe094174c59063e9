#include "formats/zip_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "formats/sheet_builder.hpp"
#include "formats/zip_archive.hpp"

namespace quorin::formats {

namespace {

const char* kPrefix = "解压失败：";

std::string failure(const std::string& why) { return kPrefix + why; }

using core::UniqueFd;

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// One entry as it will be written: the path below the destination, split into
// components, and what the archive declares about it.
struct PlannedEntry {
    zip_uint64_t index = 0;
    std::string name;                      // as stored, for messages
    std::vector<std::string> components;   // never empty, never "", "." or ".."
    bool is_dir = false;
    std::optional<std::uint64_t> declared;  // inflated size, when the archive gives one
};

// Splits a stored name into safe path components, or answers why it is refused.
// Windows tools write "\" as the separator, so it separates here too; an absolute
// path, a drive and ".." could each put the entry outside the destination.
std::optional<std::string> split_entry_name(const std::string& stored, std::vector<std::string>& out, bool& is_dir) {
    std::string name = stored;
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    if (!name.empty() && name.front() == '/') return "条目使用绝对路径：" + stored;
    if (name.size() >= 2 && core::is_ascii_alpha(name[0]) && name[1] == ':') {
        return "条目指向盘符：" + stored;
    }
    is_dir = !name.empty() && name.back() == '/';
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..") return "条目路径越出目标文件夹：" + stored;
        if (!part.empty() && part != ".") out.push_back(std::move(part));
        start = end + 1;
    }
    return std::nullopt;
}

bool is_symlink_entry(zip_t* z, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return false;
    if (opsys != ZIP_OPSYS_UNIX) return false;
    return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Reads the central directory and refuses the archive before anything is written.
std::optional<std::string> plan_entries(zip_t* z, std::uint64_t max_total_bytes, std::vector<PlannedEntry>& plan) {
    zip_int64_t count = zip_get_num_entries(z, 0);
    if (count < 0) return failure("无法读取压缩包目录");
    // Each entry costs a file or folder on disk and time to make it, whatever its size.
    if (std::uint64_t(count) > kPackageMaxEntries) {
        return failure("条目数 " + std::to_string(count) + " 超过 " + std::to_string(kPackageMaxEntries) + " 个上限");
    }
    std::uint64_t declared_total = 0;
    for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            return failure("无法读取压缩包条目（" + std::string(zip_strerror(z)) + "）");
        }
        PlannedEntry entry;
        entry.index = i;
        entry.name = st.name;
        if (auto refused = split_entry_name(entry.name, entry.components, entry.is_dir)) return failure(*refused);
        const std::size_t levels = entry.components.size() - (entry.is_dir || entry.components.empty() ? 0 : 1);
        if (levels > kPackageMaxDepth) {
            return failure("条目文件夹层级超过 " + std::to_string(kPackageMaxDepth) + " 层：" + entry.name.substr(0, 200));
        }
        if (is_symlink_entry(z, i)) return failure("条目是符号链接：" + entry.name);
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
            return failure("条目已加密：" + entry.name);
        }
        if (st.valid & ZIP_STAT_SIZE) {
            entry.declared = st.size;
            // Checked before adding so the sum cannot wrap.
            if (st.size > max_total_bytes || declared_total > max_total_bytes - st.size) {
                return failure("解压后超过 " + size_limit_text(max_total_bytes) + " 上限");
            }
            declared_total += st.size;
        }
        if (entry.components.empty()) continue;  // "./" and the like name the destination itself
        plan.push_back(std::move(entry));
    }
    return std::nullopt;
}

// Creates (when missing) and enters each folder in turn below `root`, refusing to pass
// through a symbolic link. Answers the descriptor of the last folder.
UniqueFd enter_folders(int root, const std::vector<std::string>& components, std::size_t count, std::string& error) {
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) {
        error = core::os_error_text(errno);
        return UniqueFd();
    }
    for (std::size_t i = 0; i < count; ++i) {
        const char* part = components[i].c_str();
        if (::mkdirat(current.get(), part, 0755) != 0 && errno != EEXIST) {
            error = core::os_error_text(errno);
            return UniqueFd();
        }
        UniqueFd next(::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            error = core::os_error_text(errno);
            return UniqueFd();
        }
        current = std::move(next);
    }
    return current;
}

std::optional<std::string> write_file_entry(zip_t* z, int root, const PlannedEntry& entry, std::uint64_t max_total_bytes,
                                            std::vector<char>& buf, std::uint64_t& written_total) {
    std::string error;
    UniqueFd folder = enter_folders(root, entry.components, entry.components.size() - 1, error);
    if (!folder) return failure("无法创建 " + entry.name + " 的文件夹（" + error + "）");
    UniqueFd out(::openat(folder.get(), entry.components.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    0644));
    if (!out) return failure("无法写入 " + entry.name + "（" + core::os_error_text(errno) + "）");
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, entry.index, 0));
    if (!in) return failure("无法读取 " + entry.name + "（" + zip_strerror(z) + "）");

    std::uint64_t size = 0;
    for (;;) {
        zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
        if (n < 0) return failure("无法读取 " + entry.name + "（" + zip_file_strerror(in.get()) + "）");
        if (n == 0) break;
        size += std::uint64_t(n);
        written_total += std::uint64_t(n);
        // The bytes that come out are what counts: a lying size field must not let more
        // than the cap reach the disk.
        if (entry.declared && size > *entry.declared) return failure("条目 " + entry.name + " 解压后大小与声明不符");
        if (written_total > max_total_bytes) return failure("解压后超过 " + size_limit_text(max_total_bytes) + " 上限");
        if (!core::write_all(out.get(), std::string_view(buf.data(), std::size_t(n)))) {
            return failure("无法写入 " + entry.name + "（" + core::os_error_text(errno) + "）");
        }
    }
    if (entry.declared && size != *entry.declared) return failure("条目 " + entry.name + " 解压后大小与声明不符");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> expand_zip_archive(const std::filesystem::path& zip_path, const std::filesystem::path& dest,
                                              std::uint64_t max_total_bytes) {
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!z) return failure("无法打开压缩包（" + zip_error_text(code) + "）");

    std::vector<PlannedEntry> plan;
    if (auto refused = plan_entries(z.get(), max_total_bytes, plan)) return refused;

    std::error_code ec;
    std::filesystem::create_directories(dest, ec);
    if (ec) return failure("无法创建目标文件夹（" + ec.message() + "）");
    UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return failure("无法打开目标文件夹（" + core::os_error_text(errno) + "）");

    std::uint64_t written_total = 0;
    // One copy buffer for the whole archive: a package of many small files must not pay
    // for a fresh one per entry.
    std::vector<char> buf(256 * 1024);
    for (const auto& entry : plan) {
        if (entry.is_dir) {
            std::string error;
            if (!enter_folders(root.get(), entry.components, entry.components.size(), error)) {
                return failure("无法创建文件夹 " + entry.name + "（" + error + "）");
            }
            continue;
        }
        if (auto failed = write_file_entry(z.get(), root.get(), entry, max_total_bytes, buf, written_total)) return failed;
    }
    return std::nullopt;
}

}  // namespace quorin::formats
