// An installer's SHA-512 (taken in pieces as it is read or downloaded: an installer is
// never held in memory whole) checked against the feed's base64 text.
#pragma once
#include <string>
#include <string_view>

#include "core/digest.hpp"

namespace quorin::update {

// Whether `digest` is the one written as base64 in `expected_base64` (a text
// that is not strict base64 of 64 bytes matches nothing).
bool digest_matches(const std::string& digest, std::string_view expected_base64);

}  // namespace quorin::update
