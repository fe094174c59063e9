// Read-only access to the entries of a zip file (an xlsx package) with the size caps
// applied while inflating: an entry's declared size is not trusted, the bytes that
// actually come out are counted, so a zip bomb stops at the cap.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "formats/sheet.hpp"

struct zip;
struct zip_file;

namespace quorin::formats {

// libzip's text for one of its error codes (from zip_open).
std::string zip_error_text(int code);

class ZipArchive {
public:
    // Throws FormatError when the file is missing, too large or not a zip file.
    ZipArchive(const std::filesystem::path& path, const ReadLimits& limits);
    // The same of a file already opened, read through its descriptor (which it takes).
    ZipArchive(core::RegularFile file, const ReadLimits& limits);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Entry names compare without regard to letter case, as package part names do.
    bool has(std::string_view name) const;

    // One entry read in chunks. Throws FormatError on a read error or past the cap.
    class Entry {
    public:
        ~Entry();
        std::size_t read(char* dst, std::size_t cap);
        const std::string& name() const { return name_; }
        // The size the zip directory declares, 0 when it declares none: a hint for sizing
        // buffers, never trusted (the cap counts what actually comes out).
        std::uint64_t declared_size() const { return declared_size_; }

    private:
        friend class ZipArchive;
        Entry(zip_file* file, std::string name, std::uint64_t cap, std::uint64_t declared_size)
            : file_(file), name_(std::move(name)), cap_(cap), declared_size_(declared_size) {}
        zip_file* file_;
        std::string name_;
        std::uint64_t cap_;
        std::uint64_t declared_size_;
        std::uint64_t total_ = 0;
    };
    // Throws FormatError when the entry is missing, encrypted or unreadable.
    std::unique_ptr<Entry> open(std::string_view name) const;
    std::unique_ptr<Entry> open(std::string_view name, std::uint64_t cap) const;
    // The whole entry (at most `cap` bytes, else FormatError), or nothing when it is missing.
    std::optional<std::string> read_all(std::string_view name, std::uint64_t cap) const;

private:
    zip* archive_ = nullptr;
    void check_size(std::uint64_t size) const;  // refuses a file over the cap
    void adopt(zip* archive, int code);         // refuses none, or one with too many entries
    const ReadLimits& limits_;
};

}  // namespace quorin::formats
