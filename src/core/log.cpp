#include "core/log.hpp"

#include <unistd.h>

#include <string>

namespace quorin::core {
void log_line(std::string_view tag, std::string_view text) {
    std::string line = "[" + std::string(tag) + "] " + std::string(text) + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(2, p, left);
        if (w <= 0) break;
        p += w;
        left -= size_t(w);
    }
}
}  // namespace quorin::core
