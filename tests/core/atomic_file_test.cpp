// Whole-file writes: the target holds either the old bytes or all of the new ones, whatever
// ends the write, and no hidden file is left beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "support/harness.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

// Files this process writes may not grow past `bytes` while it lives: the next write fails
// with EFBIG (the signal that would end the process is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lower{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

std::string contents(const fs::path& p) {
    std::string s;
    core::read_file(p, s);
    return s;
}

long entries(const fs::path& dir) { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }

}  // namespace

TEST(AtomicFile, TheTargetIsReplacedWholeOrNotAtAll) {
    struct Case {
        const char* name;
        std::function<bool(core::AtomicFile&)> write;
        bool replaced;
    };
    const Case cases[] = {
        {"written in pieces and committed", [](core::AtomicFile& f) { return f.write("new ") && f.write("bytes") && f.commit(); },
         true},
        {"a write cut short by the file size limit",
         [](core::AtomicFile& f) {
             FileSizeLimit limit(4);
             return f.write("new bytes") && f.commit();
         },
         false},
        {"an exception while writing",
         [](core::AtomicFile& f) -> bool {
             f.write("new");
             throw std::runtime_error("the source failed");
         },
         false},
        {"abandoned before the commit", [](core::AtomicFile& f) { return f.write("new bytes") && f.flush() && false; },
         false},
        // A library that writes by name (libzip does) renames a file of its own to the
        // hidden name: that file is what replaces the target.
        {"a file renamed to the hidden name by a library",
         [](core::AtomicFile& f) {
             fs::path own = f.temp_path().string() + ".lib";
             std::ofstream(own) << "new bytes";
             fs::rename(own, f.temp_path());
             return f.commit();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDataDir dir;
        const fs::path target = dir.root() / "销售数据总表.xlsx";
        std::ofstream(target) << "old";
        bool ok = false;
        std::string error;
        try {
            core::AtomicFile file(target);
            ASSERT_TRUE(file.ok()) << file.error();
            ok = c.write(file);
            error = file.error();
        } catch (const std::runtime_error&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.replaced) << error;
        EXPECT_EQ(contents(target), c.replaced ? "new bytes" : "old");
        EXPECT_EQ(entries(dir.root()), 1) << "a hidden file was left behind";
    }
}

TEST(AtomicFile, FailuresAreReportedWithTheSystemsTextAndLeaveNothingBehind) {
    test::TempDataDir dir;
    std::string error;
    EXPECT_FALSE(core::atomic_write(dir.root() / "missing" / "a.json", "{}", &error));
    EXPECT_EQ(error, core::os_error_text(ENOENT));

    const fs::path target = dir.root() / "a.json";
    std::ofstream(target) << "old";
    {
        FileSizeLimit limit(1);
        EXPECT_FALSE(core::atomic_write(target, "new bytes", &error));
    }
    EXPECT_EQ(error, core::os_error_text(EFBIG));
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(entries(dir.root()), 1);
}

// Names already taken beside the target (leftovers of an earlier process with the same id,
// links planted there) are skipped, never opened: nothing is written through them.
TEST(AtomicFile, TakenHiddenNamesAreSkippedAndNeverWrittenThrough) {
    test::TempDataDir dir;
    const fs::path target = dir.root() / "settings.json", outside = dir.root() / "outside";
    std::ofstream(outside) << "untouched";
    // The process's names are numbered in turn: the next two are taken before the write.
    std::string last = core::hidden_temp_path(target).string();
    std::string stem = last.substr(0, last.rfind('.') + 1);
    unsigned next = unsigned(std::stoul(last.substr(last.rfind('.') + 1))) + 1;
    fs::create_symlink(outside, stem + std::to_string(next));
    std::ofstream(stem + std::to_string(next + 1)) << "leftover";

    ASSERT_TRUE(core::atomic_write(target, "new bytes"));
    EXPECT_EQ(contents(target), "new bytes");
    EXPECT_EQ(contents(outside), "untouched");
    EXPECT_EQ(contents(stem + std::to_string(next + 1)), "leftover");
    EXPECT_EQ(entries(dir.root()), 4);
}

// A folder the program writes into is opened as a real folder: a link at its name (to a
// folder, a file or nowhere) is removed and a folder made, never followed; a real folder
// is kept with what it holds; a plain file at the name is reported, not removed.
TEST(OwnFolder, ALinkIsReplacedByARealFolderAndNothingIsFollowed) {
    test::TempDataDir dir;
    const fs::path outside = dir.root() / "elsewhere";
    fs::create_directories(outside);
    std::ofstream(outside / "theirs.txt") << "theirs";
    const fs::path own = dir.data() / "updates";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool opens;
        std::string kept;  // a file expected inside afterwards
    };
    const Case cases[] = {
        {"missing, parent too", [] {}, true, ""},
        {"a link to a folder", [&] { fs::create_directory_symlink(outside, own); }, true, ""},
        {"a link to a file", [&] { fs::create_symlink(outside / "theirs.txt", own); }, true, ""},
        {"a dangling link", [&] { fs::create_symlink(dir.root() / "nowhere", own); }, true, ""},
        {"a real folder", [&] { fs::create_directories(own); std::ofstream(own / "mine.txt") << "mine"; }, true, "mine.txt"},
        {"a plain file", [&] { std::ofstream(own) << "file"; }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir.data());
        if (std::string(c.what) != "missing, parent too") fs::create_directories(dir.data());
        c.prepare();
        std::string error;
        int fd = core::open_own_folder(own, &error);
        EXPECT_EQ(fd >= 0, c.opens) << error;
        if (fd >= 0) {
            // What is written through the descriptor lands in the real folder.
            int file = ::openat(fd, "probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            EXPECT_GE(file, 0);
            ::close(file);
            ::close(fd);
            EXPECT_FALSE(fs::is_symlink(own));
            EXPECT_TRUE(fs::exists(own / "probe"));
            if (!c.kept.empty()) {
                EXPECT_TRUE(fs::exists(own / c.kept));
            }
        } else {
            EXPECT_EQ(error, core::os_error_text(ENOTDIR));
            EXPECT_EQ(contents(own), "file");
            EXPECT_EQ(core::make_own_folder(own), error);
        }
        EXPECT_EQ(entries(outside), 1);
        EXPECT_EQ(contents(outside / "theirs.txt"), "theirs");
    }
}

// A file read whole is refused before any byte is read when it is larger than its cap or
// not a regular file, with a sentence naming it; a sparse gigabyte costs no memory.
TEST(ReadFile, FilesPastTheCapOrNotRegularAreRefusedUnreadWithAReasonNamingThem) {
    test::TempDataDir dir;
    fs::create_directories(dir.data());
    const fs::path cap_file = dir.data() / "at-cap.json";
    std::ofstream(cap_file) << std::string(core::kReadFileCap, 'x');
    const fs::path over = dir.data() / "over.json";
    std::ofstream(over) << std::string(core::kReadFileCap + 1, 'x');
    const fs::path sparse = dir.data() / "sparse.json";
    {
        int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
        ::close(fd);
    }
    const fs::path folder = dir.data() / "folder.json";
    fs::create_directories(folder);
    const fs::path fifo = dir.data() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path missing = dir.data() / "missing.json";

    const std::string too_large = "超过 1 MB，未读取";
    struct Case {
        fs::path path;
        std::uintmax_t cap;
        bool reads;
        std::string reason;  // the sentence, with the file's name in its place
    };
    const Case cases[] = {
        {cap_file, core::kReadFileCap, true, ""},
        {over, core::kReadFileCap, false, "文件“" + over.string() + "”" + too_large},
        {over, core::kReadFileCap + 1, true, ""},
        {sparse, core::kReadFileCap, false, "文件“" + sparse.string() + "”" + too_large},
        {sparse, 100, false, "文件“" + sparse.string() + "”超过 100 字节，未读取"},
        {folder, core::kReadFileCap, false, "“" + folder.string() + "”不是普通文件，未读取"},
        {fifo, core::kReadFileCap, false, "“" + fifo.string() + "”不是普通文件，未读取"},
        {missing, core::kReadFileCap, false, "无法读取文件“" + missing.string() + "”：" + core::os_error_text(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " cap " + std::to_string(c.cap));
        std::string text = "before", why;
        EXPECT_EQ(core::read_file(c.path, text, c.cap, &why), c.reads);
        EXPECT_EQ(why, c.reason);
        if (c.reads) EXPECT_EQ(text.size(), fs::file_size(c.path));
        else EXPECT_EQ(text, "before");  // nothing was read into it
    }
}
