/*
 * Opens a zip file through libzip and hands out its entries as bounded streams. Both constructors
 * check the file size first, then pass the libzip handle to adopt, which checks the entry count
 * before keeping it. open() finds an entry by name and refuses it early on its directory data;
 * Entry::read then counts the bytes that really come out. read_all runs the same path into one
 * string.
 */
#include "formats/zip_archive.hpp"

#include <zip.h>

#include <system_error>

#include "formats/sheet_builder.hpp"

namespace quorin::formats {

std::string zip_error_text(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}

ZipArchive::ZipArchive(const std::filesystem::path& path, const ReadLimits& limits) : limits_(limits) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) throw FormatError("无法读取文件：" + ec.message());
    check_size(size);
    int code = 0;
    adopt(zip_open(path.c_str(), ZIP_RDONLY, &code), code);
}

ZipArchive::ZipArchive(core::RegularFile file, const ReadLimits& limits) : limits_(limits) {
    check_size(file.size);
    int code = 0;
    adopt(zip_fdopen(file.fd.get(), ZIP_RDONLY, &code), code);
    file.fd.release();  // libzip closes it with the archive
}

void ZipArchive::check_size(std::uint64_t size) const {
    if (size > limits_.max_file_bytes) throw FormatError("文件超过 " + size_limit_text(limits_.max_file_bytes) + " 上限");
}

// Takes ownership only on success. A throw here leaves the constructor, and then the destructor
// does not run, so an archive with too many entries has to be discarded on the spot.
void ZipArchive::adopt(zip* archive, int code) {
    if (!archive) throw FormatError("不是有效的 xlsx 文件（" + zip_error_text(code) + "）");
    zip_int64_t n = zip_get_num_entries(archive, 0);
    if (n < 0 || std::uint64_t(n) > limits_.max_zip_entries) {
        zip_discard(archive);
        throw FormatError("压缩包条目超过 " + std::to_string(limits_.max_zip_entries) + " 个上限");
    }
    archive_ = archive;
}

ZipArchive::~ZipArchive() {
    if (archive_) zip_discard(archive_);
}

bool ZipArchive::has(std::string_view name) const {
    // A string_view need not end in a zero byte, which libzip's name lookup requires.
    std::string n(name);
    return zip_name_locate(archive_, n.c_str(), ZIP_FL_NOCASE) >= 0;
}

std::unique_ptr<ZipArchive::Entry> ZipArchive::open(std::string_view name) const {
    return open(name, limits_.max_part_bytes);
}

std::unique_ptr<ZipArchive::Entry> ZipArchive::open(std::string_view name, std::uint64_t cap) const {
    std::string n(name);
    zip_int64_t index = zip_name_locate(archive_, n.c_str(), ZIP_FL_NOCASE);
    if (index < 0) throw FormatError("工作簿缺少部件 " + n);
    zip_stat_t st;
    zip_stat_init(&st);
    std::uint64_t declared = 0;
    // Failing to get this data is not fatal: declared stays 0 and the cap still applies while
    // reading.
    if (zip_stat_index(archive_, zip_uint64_t(index), 0, &st) == 0) {
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
            throw FormatError(std::string(kEncryptedWorkbookText));
        }
        if ((st.valid & ZIP_STAT_SIZE) && st.size > cap) {
            throw FormatError(n + " 解压后超过 " + size_limit_text(cap) + " 上限");
        }
        if (st.valid & ZIP_STAT_SIZE) declared = st.size;
    }
    zip_file_t* file = zip_fopen_index(archive_, zip_uint64_t(index), 0);
    if (!file) throw FormatError("无法读取 " + n + "（" + zip_strerror(archive_) + "）");
    // The constructor is private to Entry and its friend ZipArchive, so make_unique could not call
    // it.
    return std::unique_ptr<Entry>(new Entry(file, n, cap, declared));
}

ZipArchive::Entry::~Entry() { zip_fclose(file_); }

std::size_t ZipArchive::Entry::read(char* dst, std::size_t cap) {
    zip_int64_t n = zip_fread(file_, dst, cap);
    if (n < 0) {
        throw FormatError("无法读取 " + name_ + "（" + zip_file_strerror(file_) + "）");
    }
    total_ += std::uint64_t(n);
    // Exactly cap_ bytes may come out; one more throws, by which time the chunk that crossed the
    // cap is already in dst.
    if (total_ > cap_) throw FormatError(name_ + " 解压后超过 " + size_limit_text(cap_) + " 上限");
    return std::size_t(n);
}

std::optional<std::string> ZipArchive::read_all(std::string_view name, std::uint64_t cap) const {
    // Only a missing entry gives nullopt: an empty one gives an empty string, and an encrypted or
    // oversized one still throws from open() or read().
    if (!has(name)) return std::nullopt;
    auto entry = open(name, cap);
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        std::size_t n = entry->read(buf, sizeof buf);
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

}  // namespace quorin::formats
