// Builds zip files for tests and for the fake market: plain files, folders, symbolic
// links, encrypted entries, and archives whose size fields lie, so each refusal of the
// package installers can be shown with a small archive made on the spot.
#pragma once
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorin::test {

class ZipBuilder {
public:
    ZipBuilder& file(std::string name, std::string body) { return add(std::move(name), std::move(body)); }
    ZipBuilder& folder(std::string name) { return add(std::move(name), "", true); }
    ZipBuilder& symlink(std::string name, std::string target) { return add(std::move(name), std::move(target), false, true); }
    ZipBuilder& encrypted(std::string name, std::string body, std::string password) {
        return add(std::move(name), std::move(body), false, false, std::move(password));
    }
    // Stores entries without compression (a large package of incompressible assets).
    ZipBuilder& stored(bool on = true) {
        stored_ = on;
        return *this;
    }

    void write(const std::filesystem::path& path) const {
        int err = 0;
        zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        if (!z) throw std::runtime_error("zip_open failed");
        for (const auto& item : items_) {
            zip_int64_t idx = -1;
            if (item.dir) {
                idx = zip_dir_add(z, item.name.c_str(), ZIP_FL_ENC_UTF_8);
            } else {
                zip_source_t* src = zip_source_buffer(z, item.body.data(), item.body.size(), 0);
                idx = zip_file_add(z, item.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
                if (idx < 0) zip_source_free(src);
            }
            if (idx < 0) {
                zip_discard(z);
                throw std::runtime_error("zip add failed: " + item.name);
            }
            if (!item.dir) zip_set_file_compression(z, zip_uint64_t(idx), stored_ ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
            if (item.link) {
                zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX,
                                                 zip_uint32_t(S_IFLNK | 0777) << 16);
            }
            if (!item.password.empty() &&
                zip_file_set_encryption(z, zip_uint64_t(idx), ZIP_EM_AES_256, item.password.c_str()) != 0) {
                zip_discard(z);
                throw std::runtime_error("zip encryption unavailable");
            }
        }
        if (zip_close(z) != 0) {
            zip_discard(z);
            throw std::runtime_error("zip_close failed");
        }
    }

    // The archive's bytes.
    std::string bytes() const {
        char tmpl[] = "/tmp/quorin-zip-XXXXXX";
        int fd = ::mkstemp(tmpl);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        ::close(fd);
        std::filesystem::path path(tmpl);
        write(path);
        std::ifstream in(path, std::ios::binary);
        std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(path);
        return out;
    }

private:
    struct Item {
        std::string name;
        std::string body;
        bool dir = false;
        bool link = false;
        std::string password;
    };
    ZipBuilder& add(std::string name, std::string body, bool dir = false, bool link = false, std::string password = {}) {
        Item item;
        item.name = std::move(name);
        item.body = std::move(body);
        item.dir = dir;
        item.link = link;
        item.password = std::move(password);
        items_.push_back(std::move(item));
        return *this;
    }
    std::deque<Item> items_;  // stable addresses: libzip reads the bodies at close
    bool stored_ = false;
};

// Rewrites every declared uncompressed size in an archive's local and central headers to
// `size`, leaving the compressed data alone: the archive then inflates to more (or less)
// than it declares, as a crafted zip bomb does.
inline std::string with_declared_size(std::string zip, std::uint32_t size) {
    auto put32 = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) zip[at + i] = char((size >> (8 * i)) & 0xff);
    };
    for (std::size_t i = 0; i + 4 <= zip.size(); ++i) {
        if (zip.compare(i, 4, "PK\x03\x04") == 0 && i + 26 <= zip.size()) put32(i + 22);
        if (zip.compare(i, 4, "PK\x01\x02") == 0 && i + 28 <= zip.size()) put32(i + 24);
    }
    return zip;
}

}  // namespace quorin::test
