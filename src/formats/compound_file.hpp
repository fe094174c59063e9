// A reader of the OLE2 compound file container (the legacy Office file format: .xls
// workbooks, and the wrapper Office puts around a password-protected .xlsx). It lists the
// container's streams and reads one whole. Everything is checked against the file's
// size: a broken or hostile container is a FormatError, never a read out of bounds or an
// endless chain.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/sheet.hpp"

namespace quorin::formats {

// Little-endian fields of the container and of the BIFF records inside it; the caller has
// checked that the bytes are there.
inline std::uint16_t le16(std::string_view s, std::size_t at) {
    return std::uint16_t(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
inline std::uint32_t le32(std::string_view s, std::size_t at) {
    return std::uint32_t(le16(s, at)) | (std::uint32_t(le16(s, at + 2)) << 16);
}

class CompoundFile {
public:
    // `bytes` is the whole file; it must outlive this object.
    explicit CompoundFile(std::string_view bytes);

    // Stream names (UTF-8) anywhere in the container.
    std::vector<std::string> stream_names() const;
    bool has_stream(std::string_view name) const;
    // A stream's content by name (the first of that name); throws when there is none.
    std::string read_stream(std::string_view name) const;
    // Where byte `offset` of the named stream lies in the file; throws when it lies nowhere.
    std::uint64_t file_offset(std::string_view name, std::uint64_t offset) const;

private:
    struct Entry {
        std::string name;
        unsigned type = 0;  // 1 storage, 2 stream, 5 root
        std::uint32_t start = 0;
        std::uint64_t size = 0;
        bool oversized = false;  // declares more bytes than the whole file holds
    };
    const Entry& stream_entry(std::string_view name) const;
    std::string read_regular(std::uint32_t start, std::uint64_t size) const;
    std::vector<std::uint32_t> chain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                                     std::size_t limit) const;
    std::string_view sector(std::uint32_t index) const;

    std::string_view bytes_;
    std::size_t sector_size_ = 512;
    std::size_t mini_size_ = 64;
    std::uint32_t mini_cutoff_ = 4096;
    std::vector<std::uint32_t> fat_;
    std::vector<std::uint32_t> minifat_;
    std::vector<Entry> entries_;
    std::string mini_stream_;
};

}  // namespace quorin::formats
