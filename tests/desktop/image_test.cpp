// Picture decoding: the three formats by signature, conversion to RGBA, and refusal of
// everything else before a decoder or a large allocation is reached.
#include <gtest/gtest.h>

#include <cstdint>

#include "desktop/image.hpp"
#include "images.hpp"

namespace quorin::desktop {
namespace {

using test::encode_bmp;
using test::encode_jpeg;
using test::encode_png;

TEST(DecodeImage, FormatsAreRecognisedByTheirLeadingBytes) {
    EXPECT_EQ(sniff_image(encode_png(2, 2, 4)), ImageFormat::Png);
    EXPECT_EQ(sniff_image(encode_jpeg(2, 2)), ImageFormat::Jpeg);
    EXPECT_EQ(sniff_image(encode_bmp(2, 2)), ImageFormat::Bmp);
    for (std::string other : {std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13), std::string("RIFF\x10\0\0\0WEBPVP8 ", 16),
                              std::string(), std::string("\x89PNG", 4), std::string("B")})
        EXPECT_FALSE(sniff_image(other).has_value());
}

TEST(DecodeImage, ConvertsEveryKindToRgba) {
    // RGBA keeps its alpha; RGB, grey and JPEG become opaque; grey spreads to R = G = B.
    auto rgba = decode_image_rgba(encode_png(3, 2, 4));
    ASSERT_TRUE(rgba);
    EXPECT_EQ(rgba->width, 3);
    EXPECT_EQ(rgba->height, 2);
    ASSERT_EQ(rgba->pixels.size(), 3u * 2 * 4);
    auto px = [](const platform::RgbaImage& im, int x, int y, int c) {
        return static_cast<unsigned char>(im.pixels[static_cast<std::size_t>((y * im.width + x) * 4 + c)]);
    };
    EXPECT_EQ(px(*rgba, 1, 1, 0), (1 * 40 + 1 * 7) % 256);
    EXPECT_EQ(px(*rgba, 2, 0, 2), (2 * 40 + 120) % 256);
    EXPECT_EQ(px(*rgba, 2, 1, 3), 128);

    auto grey = decode_image_rgba(encode_png(2, 2, 1));
    ASSERT_TRUE(grey);
    EXPECT_EQ(px(*grey, 1, 0, 0), 40);
    EXPECT_EQ(px(*grey, 1, 0, 1), 40);
    EXPECT_EQ(px(*grey, 1, 0, 2), 40);
    EXPECT_EQ(px(*grey, 1, 0, 3), 255);

    for (const auto& bytes : {encode_png(4, 4, 3), encode_jpeg(4, 4), encode_bmp(4, 4)}) {
        auto im = decode_image_rgba(bytes);
        ASSERT_TRUE(im);
        EXPECT_EQ(im->width, 4);
        for (std::size_t i = 3; i < im->pixels.size(); i += 4) EXPECT_EQ(static_cast<unsigned char>(im->pixels[i]), 255);
    }
    auto bmp = decode_image_rgba(encode_bmp(3, 3));
    ASSERT_TRUE(bmp);
    EXPECT_EQ(px(*bmp, 2, 1, 1), (2 * 40 + 1 * 7 + 60) % 256);  // rows come top to bottom
}

TEST(DecodeImage, RefusesDamagedAndOversizedPictures) {
    std::string png = encode_png(8, 8, 4);
    EXPECT_FALSE(decode_image_rgba(png.substr(0, 20)));
    EXPECT_FALSE(decode_image_rgba(std::string("\x89PNG\r\n\x1a\n", 8) + "not a png at all"));
    EXPECT_FALSE(decode_image_rgba(std::string("\xFF\xD8\xFF", 3) + std::string(40, '\0')));

    // A BMP header that claims 20000 x 20000 pixels (1.6 GB decoded) and carries none.
    std::string bmp = encode_bmp(2, 2);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put32(18, 20000);
    put32(22, 20000);
    EXPECT_FALSE(decode_image_rgba(bmp));
    // The same header at 2 x 2 decodes: the refusal above is the size, not the file.
    put32(18, 2);
    put32(22, 2);
    EXPECT_TRUE(decode_image_rgba(bmp));
}

}  // namespace
}  // namespace quorin::desktop
