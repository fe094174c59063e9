/*
 * Compares a raw 64-byte SHA-512 with its base64 form; a wrong length on either side fails before
 * CRYPTO_memcmp reads 64 bytes.
 */
#include "update/digest.hpp"

#include <openssl/crypto.h>

#include "core/text.hpp"

namespace quorin::update {

bool digest_matches(const std::string& digest, std::string_view expected_base64) {
    auto expected = core::base64_decode(expected_base64);
    if (!expected || expected.bytes->size() != 64 || digest.size() != 64) return false;
    return CRYPTO_memcmp(expected.bytes->data(), digest.data(), 64) == 0;
}

}  // namespace quorin::update
