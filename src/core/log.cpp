#include "core/log.hpp"

#include <string>

#include "core/atomic_file.hpp"

namespace quorin::core {
void log_line(std::string_view tag, std::string_view text) {
    std::string line = "[" + std::string(tag) + "] " + std::string(text) + "\n";
    (void)write_all(2, line);  // nowhere to report a log that cannot be written
}
}  // namespace quorin::core
