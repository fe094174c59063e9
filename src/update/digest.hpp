// SHA-512 of an installer, fed as it arrives or read from disk in pieces (an installer
// is never held in memory whole).
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::update {

class Sha512 {
public:
    Sha512();
    ~Sha512();
    Sha512(const Sha512&) = delete;
    Sha512& operator=(const Sha512&) = delete;
    void update(std::string_view bytes);
    std::string finish();  // the 64 digest bytes

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The digest of a file's bytes; nullopt when it cannot be read.
std::optional<std::string> sha512_of_file(const std::filesystem::path& path);

// Whether `digest` is the one written as base64 in `expected_base64` (a text
// that is not strict base64 of 64 bytes matches nothing).
bool digest_matches(const std::string& digest, std::string_view expected_base64);

}  // namespace quorin::update
