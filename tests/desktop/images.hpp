// Small pictures built in the test, encoded with stb's writer.
#pragma once
#include <string>

namespace quorin::test {

// A w x h picture with `comp` channels (1 grey, 3 RGB, 4 RGBA); pixel (x, y) of channel c
// is (x * 40 + y * 7 + c * 60) % 256, alpha (when present) 128.
std::string sample_pixels(int w, int h, int comp);
std::string encode_png(int w, int h, int comp);
std::string encode_jpeg(int w, int h);
std::string encode_bmp(int w, int h);

}  // namespace quorin::test
