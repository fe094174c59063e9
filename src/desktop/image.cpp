#include "desktop/image.hpp"

#include <cstring>

// Only the three formats the page sends are compiled in; everything else never reaches
// a decoder. The decoder stays private to this file.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_FAILURE_USERMSG
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace quorin::desktop {

std::optional<ImageFormat> sniff_image(std::string_view b) {
    static const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (b.size() >= sizeof png && std::memcmp(b.data(), png, sizeof png) == 0) return ImageFormat::Png;
    if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
        static_cast<unsigned char>(b[2]) == 0xFF)
        return ImageFormat::Jpeg;
    if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return ImageFormat::Bmp;
    return std::nullopt;
}

std::optional<platform::RgbaImage> decode_image_rgba(std::string_view bytes) {
    if (!sniff_image(bytes)) return std::nullopt;
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, comp = 0;
    // Look at the header first, so a picture that would need too much memory is refused
    // before anything is allocated for it.
    if (!stbi_info_from_memory(data, len, &w, &h, &comp)) return std::nullopt;
    if (w <= 0 || h <= 0) return std::nullopt;
    if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4 > kMaxDecodedBytes) return std::nullopt;
    stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &comp, 4);
    if (!px) return std::nullopt;
    platform::RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels.assign(reinterpret_cast<const char*>(px), static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    stbi_image_free(px);
    return img;
}

}  // namespace quorin::desktop
