/*
 * Opens a path for reading and tells three outcomes apart: a descriptor with its size, an errno
 * from the open, or neither when fstat fails or finds something that is no regular file.
 */
#include "core/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorin::core {

RegularFile open_regular_file(const std::filesystem::path& path, bool follow_links) {
    RegularFile file;
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    file.fd.reset(::open(path.c_str(), flags));
    if (!file.fd) {
        // Read at once, before another call can overwrite errno.
        file.open_error = errno;
        return file;
    }
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        file.fd.reset();
        return file;
    }
    file.size = std::uint64_t(st.st_size);
    return file;
}

}  // namespace quorin::core
