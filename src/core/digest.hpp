// A digest fed piece by piece, so a large file or a download is never held whole: SHA-256
// for packages, SHA-512 for installers.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::core {

class Digest {
public:
    enum class Kind { sha256, sha512 };
    // Throws std::runtime_error when the algorithm is not available.
    explicit Digest(Kind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(std::string_view bytes);
    // The digest bytes (32 or 64); ends the computation.
    std::string finish();
    // The same as lower-case hexadecimal digits.
    std::string finish_hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The digest of a file's bytes, read in pieces; nullopt when it cannot be read.
std::optional<std::string> digest_of_file(Digest::Kind kind, const std::filesystem::path& path);

}  // namespace quorin::core
