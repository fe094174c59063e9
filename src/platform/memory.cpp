/*
 * Both sizes are a page count times the page size, the count coming from sysconf or the first
 * field of /proc/self/statm; a failed read gives nullopt or 0.
 */
#include "platform/memory.hpp"

#include <unistd.h>

#include <string>

#include "core/atomic_file.hpp"
#include "core/text.hpp"

namespace quorin::platform {

std::optional<std::uint64_t> installed_memory_bytes() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::uint64_t address_space_bytes() {
    std::string statm;  // "size resident shared ...", in pages
    if (!core::read_file("/proc/self/statm", statm)) return 0;
    // Without a space, find gives npos and substr takes the whole text.
    auto pages = core::parse_int(statm.substr(0, statm.find(' ')));
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (!pages || *pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(*pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace quorin::platform
