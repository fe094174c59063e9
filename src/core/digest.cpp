/*
 * Hashes bytes through one OpenSSL context per Digest: the constructor starts it, update feeds it
 * in order, and a single finish ends it; digest_of_file runs that sequence over 1 MiB reads.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "core/regular_file.hpp"
#include "core/text.hpp"

namespace quorin::core {

struct Digest::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Digest::Digest(Kind kind) : impl_(std::make_unique<Impl>()) {
    const EVP_MD* md = kind == Kind::sha256 ? EVP_sha256() : EVP_sha512();
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(impl_->ctx);
        throw std::runtime_error(kind == Kind::sha256 ? "SHA-256 is not available" : "SHA-512 is not available");
    }
}

Digest::~Digest() { EVP_MD_CTX_free(impl_->ctx); }

void Digest::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::string Digest::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Empty means failure, since a real digest has 32 or 64 bytes.
    if (EVP_DigestFinal_ex(impl_->ctx, out, &n) != 1) return {};
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string Digest::finish_hex() { return hex_lower(finish()); }

// Anything but a regular file (a folder, a device, a pipe that would never end) is refused.
std::optional<std::string> digest_of_file(Digest::Kind kind, const std::filesystem::path& path) {
    auto file = open_regular_file(path);
    if (!file.fd) return std::nullopt;
    Digest h(kind);
    std::vector<char> buf(1 << 20);
    while (true) {
        auto n = ::read(file.fd.get(), buf.data(), buf.size());
        // End of file: an empty file still gets the digest of zero bytes, not nullopt.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // A read may fill only part of the buffer; past n lie stale bytes.
        h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    return h.finish();
}

}  // namespace quorin::core
