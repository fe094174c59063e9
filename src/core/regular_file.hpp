// The one way a file given by path is opened for reading when only a regular file will do.
#pragma once
#include <cstdint>
#include <filesystem>

#include "core/unique_fd.hpp"

namespace quorin::core {

// A regular file opened for reading. The descriptor is opened without blocking, so a FIFO
// or a device put at the path cannot stall the caller, and anything but a regular file is
// refused after the open, on the very file that was opened.
struct RegularFile {
    UniqueFd fd;             // not open when refused
    std::uint64_t size = 0;  // its size when opened
    int open_error = 0;      // errno of a failed open; 0 with no descriptor: not a regular file
};
// `follow_links` false: a symbolic link at the path is refused too.
RegularFile open_regular_file(const std::filesystem::path& path, bool follow_links = true);

}  // namespace quorin::core
