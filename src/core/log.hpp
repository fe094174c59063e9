// Logging: a few lines on standard error, each starting with a bracketed tag.
#pragma once
#include <string_view>

namespace quorin::core {
// Writes "[tag] text\n" to standard error as one write.
void log_line(std::string_view tag, std::string_view text);
}
