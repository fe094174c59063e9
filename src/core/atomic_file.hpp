// Writing files safely: whole-file writes through a temporary file in the same folder and a
// rename over the target, so a reader never sees a half-written file and a crash never
// leaves one behind; and writing a whole buffer to a descriptor.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorin::core {

// Writes all of `bytes` to `fd`, going on after an interrupted or partial write. False when
// a write fails, with errno saying why.
bool write_all(int fd, std::string_view bytes);

// A file that replaces `target` only once it is complete.
//
//     AtomicFile out(target);
//     if (!out.write(head) || !out.write(body) || !out.commit()) return out.error();
//
// The bytes go to a hidden file beside the target, created new (never through a link or
// over an existing file) and named as remove_stale_temps() expects. commit() puts that file
// on the disk, renames it over the target and puts the rename on the disk too. Until then
// the target is untouched: a write that fails, is abandoned, or is left by an exception
// removes the hidden file when the object goes.
//
// A library that can only write to a file name is given temp_path(); commit() syncs what
// the name holds then, also when the library replaced the file by a rename of its own.
class AtomicFile {
public:
    // `mode`, less the umask, is given to the new file (0600 for secrets). `kind` is the
    // middle of the hidden name, ".<target name>.<kind><pid>.<n>".
    explicit AtomicFile(std::filesystem::path target, unsigned mode = 0644, std::string_view kind = "tmp");
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Whether the file was created and nothing has failed since.
    bool ok() const { return err_ == 0; }
    // The system's text and errno value of the first failure; empty and 0 while ok().
    const std::string& error() const { return error_; }
    int error_code() const { return err_; }

    // The open temporary file, for writers that take a descriptor; -1 once flushed.
    int fd() const { return fd_; }
    const std::filesystem::path& temp_path() const { return temp_; }

    // Appends `bytes` to the temporary file.
    bool write(std::string_view bytes);
    // Puts the temporary file on the disk and closes it; nothing more can be written. For a
    // writer that checks the finished file by name before it replaces the target.
    bool flush();
    // flush(), then the rename over the target. False leaves the target as it was.
    bool commit();

private:
    bool fail(int err);

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    int err_ = 0;
    std::string error_;
    bool flushed_ = false;
    bool committed_ = false;
};

// The hidden name beside `target` for a writer's temporary file of `kind`
// (".<target name>.<kind><pid>.<n>"), new on every call within this process.
std::filesystem::path hidden_temp_path(const std::filesystem::path& target, std::string_view kind = "tmp");

// Writes `bytes` to `target` through an AtomicFile. On failure returns false and sets
// `error` to the system's text; the target is unchanged.
bool atomic_write(const std::filesystem::path& target, std::string_view bytes, std::string* error = nullptr,
                  unsigned mode = 0644);

// Whole-file writers name their hidden temporary file ".<target>.<kind><pid>.<suffix>"
// (kind "tmp" or "sheet"). A writer killed before its rename leaves that file behind; this
// removes, from `dir` alone, each such file whose writing process is gone and whose name
// starts with `prefix`. Files of a running process (this one included) are left alone.
// Returns how many it removed.
int remove_stale_temps(const std::filesystem::path& dir, const std::string& prefix = ".");

// What a file read whole may hold unless its reader states a larger cap and why: every
// file of the data folder read so (manifests, configs, status and session files, the
// helper script) needs far less, and a larger one is damaged or planted.
inline constexpr std::uintmax_t kReadFileCap = std::uintmax_t(1) << 20;

// Reads a whole regular file of at most `cap` bytes; false (never an exception) when it
// cannot be read: missing, unreadable, a folder, a device, a pipe, or larger than `cap`
// (judged before a byte is read, so a huge or sparse file costs nothing). `why` gets a
// Chinese sentence naming the file and saying what was wrong.
bool read_file(const std::filesystem::path& path, std::string& out, std::uintmax_t cap = kReadFileCap,
               std::string* why = nullptr);

// read_file for a file of the data folder that may be absent: any refusal but a missing
// file (one too large, not a regular file, unreadable) is logged under `tag`, since it
// means the file was damaged or put there by someone else.
bool read_data_file(const std::filesystem::path& path, std::string& out, const char* tag,
                    std::uintmax_t cap = kReadFileCap);

// The system's description of errno value `err`, followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace quorin::core
