#include "update/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/text.hpp"

namespace quorin::update {

struct Sha512::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha512::Sha512() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha512(), nullptr) != 1)
        throw std::runtime_error("SHA-512 is not available");
}

Sha512::~Sha512() { EVP_MD_CTX_free(impl_->ctx); }

void Sha512::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::string Sha512::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(impl_->ctx, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::optional<std::string> sha512_of_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Sha512 h;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    }
    if (in.bad()) return std::nullopt;
    return h.finish();
}

bool digest_matches(const std::string& digest, std::string_view expected_base64) {
    auto expected = core::base64_decode(expected_base64);
    if (!expected || expected.bytes->size() != 64 || digest.size() != 64) return false;
    return CRYPTO_memcmp(expected.bytes->data(), digest.data(), 64) == 0;
}

}  // namespace quorin::update
