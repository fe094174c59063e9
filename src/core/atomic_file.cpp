#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "core/log.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"

namespace quorin::core {

std::string os_error_text(int err) {
    const char* d = std::strerror(err);
    std::string s = d ? d : "Unknown error";
    return s + " (os error " + std::to_string(err) + ")";
}

namespace {

// The writer's process id in a temp file's name, ".<target>.<kind><pid>.<count>" with kind
// "tmp" or "sheet" and a pid of 1 to 9 digits; 0 for any other name.
pid_t temp_writer(std::string_view name) {
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    auto last = name.rfind('.');
    if (name.size() < 2 || name[0] != '.' || last == 0 || last + 1 == name.size()) return 0;
    for (char c : name.substr(last + 1))
        if (!alnum(c)) return 0;
    auto kind = name.rfind('.', last - 1);
    if (kind == std::string_view::npos || kind < 2) return 0;  // the leading dot, then the target's name
    std::string_view piece = name.substr(kind + 1, last - kind - 1);
    for (std::string_view k : {std::string_view("tmp"), std::string_view("sheet")}) {
        if (piece.substr(0, k.size()) != k) continue;
        std::string_view digits = piece.substr(k.size());
        if (digits.empty() || digits.size() > 9) return 0;
        for (char c : digits)
            if (c < '0' || c > '9') return 0;
        return static_cast<pid_t>(parse_int(digits).value_or(0));
    }
    return 0;
}

}  // namespace

int remove_stale_temps(const std::filesystem::path& dir, const std::string& prefix) {
    int removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        pid_t pid = name.starts_with(prefix) ? temp_writer(name) : 0;
        if (pid == 0) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        // A process that exists but is not ours to signal is still running.
        if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;  // a descriptor that takes nothing would be tried for ever
            return false;
        }
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

std::filesystem::path hidden_temp_path(const std::filesystem::path& target, std::string_view kind) {
    static std::atomic<unsigned> counter{0};
    std::string name(".");
    name.append(target.filename().string()).append(".").append(kind);
    name.append(std::to_string(::getpid())).append(".").append(std::to_string(counter++));
    return target.parent_path() / name;
}

AtomicFile::AtomicFile(std::filesystem::path target, unsigned mode, std::string_view kind) : target_(std::move(target)) {
    // A name already taken (a leftover of an earlier process with the same id) moves on to
    // the next one; whatever is there is never opened.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path temp = hidden_temp_path(target_, kind);
        fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            temp_ = std::move(temp);
            return;
        }
        if (errno != EEXIST) break;
    }
    fail(errno);
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool AtomicFile::fail(int err) {
    if (err_ == 0) {
        err_ = err != 0 ? err : EIO;
        error_ = os_error_text(err_);
    }
    return false;
}

bool AtomicFile::write(std::string_view bytes) {
    if (!ok()) return false;
    if (fd_ < 0) return fail(EBADF);
    return write_all(fd_, bytes) || fail(errno);
}

bool AtomicFile::flush() {
    if (!ok()) return false;
    if (flushed_) return true;
    flushed_ = true;
    int fd = std::exchange(fd_, -1);
    // A library that writes by name may have renamed a file of its own to the hidden name:
    // the file put on the disk is the one the name holds now.
    struct stat mine {}, named {};
    if (::fstat(fd, &mine) != 0 || ::lstat(temp_.c_str(), &named) != 0) {
        int err = errno;
        ::close(fd);
        return fail(err);
    }
    if (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) {
        ::close(fd);  // what it wrote is no longer at the name
        fd = ::open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail(errno);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return fail(err);
    }
    return ::close(fd) == 0 || fail(errno);
}

bool AtomicFile::commit() {
    if (committed_) return true;
    if (!flush()) return false;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(errno);
    committed_ = true;
    // The rename lives in the folder: syncing the folder makes the new file the one found
    // after a crash. Some file systems cannot sync a folder; the file is in place either way.
    auto folder = target_.parent_path();
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool atomic_write(const std::filesystem::path& target, std::string_view bytes, std::string* error, unsigned mode) {
    AtomicFile out(target, mode);
    if (out.write(bytes) && out.commit()) return true;
    if (error) *error = out.error();
    return false;
}

bool read_file(const std::filesystem::path& path, std::string& out, std::uintmax_t cap, std::string* why) {
    auto refuse = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    const std::string name = path.string();
    // Only a regular file is read: a folder fails the stream's reads with an exception and a
    // device may never end. The descriptor is opened without blocking so a FIFO cannot hang.
    auto file = open_regular_file(path);
    if (!file.fd) {
        if (file.open_error) return refuse("无法读取文件“" + name + "”：" + os_error_text(file.open_error));
        return refuse("“" + name + "”不是普通文件，未读取");
    }
    const std::string too_large = "文件“" + name + "”超过 " + size_limit_text(cap) + "，未读取";
    if (file.size > cap) return refuse(too_large);
    bool grew = false;
    int err = 0;
    try {
        std::string text;
        text.reserve(std::size_t(file.size));
        char buf[65536];
        while (true) {
            ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) err = errno;
            if (n <= 0) break;
            // A file that grows while it is read is held to the same cap.
            if (text.size() + std::size_t(n) > cap) {
                grew = true;
                break;
            }
            text.append(buf, std::size_t(n));
        }
        if (!grew && !err) {
            out = std::move(text);
            return true;
        }
    } catch (const std::bad_alloc&) {
        err = ENOMEM;  // a file larger than memory cannot be read either
    }
    return refuse(grew ? too_large : "无法读取文件“" + name + "”：" + os_error_text(err));
}

bool read_data_file(const std::filesystem::path& path, std::string& out, const char* tag, std::uintmax_t cap) {
    std::string why;
    if (read_file(path, out, cap, &why)) return true;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) log_line(tag, why);
    return false;
}

}  // namespace quorin::core
