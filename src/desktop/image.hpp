// Pictures the page hands over as data URLs: PNG, JPEG and BMP only, recognised by their
// leading bytes, decoded to 8-bit RGBA.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clipboard.hpp"

namespace quorin::desktop {

enum class ImageFormat { Png, Jpeg, Bmp };

// Decoded pixels beyond this are refused rather than allocated.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;

std::optional<ImageFormat> sniff_image(std::string_view bytes);

// nullopt for another format, no bytes, a damaged picture or one over the size limit.
std::optional<platform::RgbaImage> decode_image_rgba(std::string_view bytes);

}  // namespace quorin::desktop
