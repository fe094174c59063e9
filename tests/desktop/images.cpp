/*
 * Fills a computed pixel pattern and encodes it in memory with stb's writer, which is compiled
 * here with static linkage so its symbols cannot clash with another copy.
 */
#include "images.hpp"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace quorin::test {

std::string sample_pixels(int w, int h, int comp) {
    std::string px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < comp; ++c) {
                bool alpha = (comp == 4 && c == 3) || (comp == 2 && c == 1);
                // Sums past 255 wrap: x = 3, y = 3, c = 2 gives 120 + 21 + 120 = 261, stored as 5.
                px.push_back(static_cast<char>(alpha ? 128 : (x * 40 + y * 7 + c * 60) % 256));
            }
    return px;
}

// stb may deliver one picture in several pieces, so each is added to the string behind ctx.
static void append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string encode_png(int w, int h, int comp) {
    std::string out, px = sample_pixels(w, h, comp);
    // The last argument is the row stride in bytes; rows are packed without padding.
    stbi_write_png_to_func(append, &out, w, h, comp, px.data(), w * comp);
    return out;
}

std::string encode_jpeg(int w, int h) {
    std::string out, px = sample_pixels(w, h, 3);
    stbi_write_jpg_to_func(append, &out, w, h, 3, px.data(), 90);
    return out;
}

std::string encode_bmp(int w, int h) {
    std::string out, px = sample_pixels(w, h, 3);
    stbi_write_bmp_to_func(append, &out, w, h, 3, px.data());
    return out;
}

}  // namespace quorin::test
