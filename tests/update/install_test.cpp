// Starting the downloaded installer: a stand-in installer script leaves a marker file,
// our own process is asked to end only from "ready", and a missing or altered installer
// locks the update instead of starting anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/unique_fd.hpp"
#include "update_fixture.hpp"
#include "update/install.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

const char* kLocked = R"({"locked":true,"message":"安装包被安全软件删除或隔离","ok":false})";

struct InstallerStart : test::UpdateWithFakes {
    test::FixedClock no_wait;  // the 800 ms pause passes at once
    fs::path marker;

    InstallerStart() {
        ::unsetenv("APPIMAGE");
        marker = h.dir.root() / "installer-ran";
    }
    ~InstallerStart() override { ::unsetenv("APPIMAGE"); }

    // The stand-in installer: writes the file it runs from, its process id and session into
    // the marker file. It is started through a descriptor: $0 is that descriptor's link.
    std::string script() const {
        return "#!/bin/sh\nread -r stat < /proc/$$/stat\necho \"$(readlink \"$0\") $stat\" > \"" + marker.string() +
               ".tmp\"\nmv \"" + marker.string() + ".tmp\" \"" + marker.string() + "\"\n";
    }
    fs::path download(const std::string& installer = {}) {
        fakes::UpdateRelease r;
        r.version = "0.2.29";
        r.installer = installer.empty() ? script() : installer;
        fakes.update_feed().set(r);
        json reply = h.value("update_check");
        EXPECT_EQ(reply["ready"], true) << reply;
        return fs::path(reply.value("path", ""));
    }
    json quit_install() { return update::update_quit_install(*h.app, {{}, &no_wait}); }
    std::string waited_marker() {
        test::wait_until([&] { return fs::exists(marker); });
        std::string s;
        core::read_file(marker, s);
        return s;
    }
    int quit_code() {
        h.runtime.wait_idle();
        return h.shell.quit_code;
    }
};

}  // namespace

TEST_F(InstallerStart, FromReadyTheInstallerStartsInItsOwnSessionAndTheProgramIsAskedToEnd) {
    fs::path installer = download();
    EXPECT_EQ(core::to_json_text(quit_install()), R"({"ok":true})");
    std::string ran = waited_marker();
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.rfind(installer.string() + " ", 0), 0u) << ran;
    // "/proc/PID/stat": pid (comm) state ppid pgrp session
    std::istringstream f(ran.substr(ran.rfind(')') + 2));
    std::string st, ppid, pgrp, session;
    f >> st >> ppid >> pgrp >> session;
    EXPECT_NE(session, std::to_string(::getsid(0)));
    EXPECT_EQ(fs::status(installer).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(quit_code(), 0);
    EXPECT_EQ(state()["state"], "ready");
}

TEST_F(InstallerStart, MissingOrAlteredInstallersLockTheUpdate) {
    // Nothing downloaded yet.
    EXPECT_EQ(core::to_json_text(quit_install()), kLocked);
    EXPECT_EQ(core::to_json_text(state()),
              R"({"dir":"","error":"安装包被安全软件删除或隔离","percent":0,"state":"locked","version":""})");

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> tamper;
    };
    const Case cases[] = {
        {"deleted", [](const fs::path& p) { fs::remove(p); }},
        {"replaced", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "echo extra\n"; }},
        {"a folder in its place",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         }},
        // Even a link to the very bytes announced: only a plain file in updates/ is started.
        {"a link in its place",
         [](const fs::path& p) {
             fs::rename(p, p.string() + ".real");
             fs::create_symlink(p.string() + ".real", p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update::update_state_reset_for_tests();
        fs::remove_all(h.dir.data() / "updates");
        fs::path installer = download();
        c.tamper(installer);
        EXPECT_EQ(core::to_json_text(quit_install()), kLocked);
        json s = state();
        EXPECT_EQ(s["state"], "locked");
        EXPECT_EQ(s["error"], "安装包被安全软件删除或隔离");
        EXPECT_EQ(s["dir"], installer.string());
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(quit_code(), -1);
}

TEST_F(InstallerStart, LockedWithTheFileBackStartsTheInstallerButKeepsRunning) {
    fs::path installer = download();
    fs::rename(installer, installer.string() + ".away");
    EXPECT_EQ(core::to_json_text(quit_install()), kLocked);
    fs::rename(installer.string() + ".away", installer);
    EXPECT_EQ(core::to_json_text(quit_install()), R"({"ok":true})");
    EXPECT_FALSE(waited_marker().empty());
    EXPECT_EQ(quit_code(), -1);
    EXPECT_EQ(state()["state"], "locked");
}

// The announced bytes, verified, that the system still cannot run: the reply says in
// Chinese what failed, the system's text in parentheses, and nothing ends.
TEST_F(InstallerStart, AnInstallerThatCannotStartIsReportedInWordsAndNothingEnds) {
    struct Case {
        const char* name;
        std::string installer;
        bool held_for_writing;  // another program still has it open to write
        const char* error;
    };
    const Case cases[] = {
        {"no program at all", "neither a script nor a program\n", false,
         "启动安装器失败：安装包的格式无法在本机运行，请从官网重新下载安装包（系统信息：Exec format error (os error 8)）"},
        {"a script whose interpreter is missing", "#!/nonexistent/quorin-shell\nexit 0\n", false,
         "启动安装器失败：找不到运行安装包所需的解释器或文件，请从官网重新下载安装包（系统信息：No such file or "
         "directory (os error 2)）"},
        {"held open for writing", "#!/bin/sh\nexit 0\n", true,
         "启动安装器失败：安装包正被另一个程序占用（可能仍在写入或正被安全软件扫描），请稍后再试（系统信息：Text file "
         "busy (os error 26)）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update::update_state_reset_for_tests();
        fs::remove_all(h.dir.data() / "updates");
        fs::path installer = download(c.installer);
        core::UniqueFd writer;
        if (c.held_for_writing) writer = core::UniqueFd(::open(installer.c_str(), O_WRONLY | O_CLOEXEC));
        json reply = quit_install();
        EXPECT_EQ(reply, (json{{"error", c.error}, {"ok", false}}));
        EXPECT_EQ(quit_code(), -1);
        EXPECT_EQ(state()["state"], "ready");
    }
    EXPECT_FALSE(fs::exists(marker));
    // Every other reason the system gives has a sentence too.
    EXPECT_EQ(update::installer_start_failure(EACCES),
              "启动安装器失败：没有运行安装包的权限，请检查安装包所在文件夹的权限（系统信息：Permission denied (os error 13)）");
    EXPECT_EQ(update::installer_start_failure(EIO), "启动安装器失败：系统未能运行安装包（系统信息：Input/output error (os error 5)）");
}

TEST_F(InstallerStart, ARunningAppImageIsReplacedByTheVerifiedInstallerAndStartedFromThere) {
    fs::path installer = download();
    fs::path apps = h.dir.root() / "Applications";
    fs::create_directories(apps);
    fs::path running = apps / "Quorin.AppImage";
    std::ofstream(running) << "old version";
    ::setenv("APPIMAGE", running.c_str(), 1);

    EXPECT_EQ(core::to_json_text(quit_install()), R"({"ok":true})");
    std::string ran = waited_marker();
    EXPECT_EQ(ran.rfind(running.string() + " ", 0), 0u) << ran;
    std::string now;
    core::read_file(running, now);
    EXPECT_EQ(now, fakes.update_feed().get().installer);
    EXPECT_EQ(fs::status(running).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);  // no temporary left
    EXPECT_EQ(quit_code(), 0);
}

TEST_F(InstallerStart, SwappingTheFileDuringTheStartNeverRunsUnverifiedBytes) {
    // The announced installer and another program, each noting its runs in a file of its own.
    fs::path runs = h.dir.root() / "announced-runs", other_runs = h.dir.root() / "other-runs";
    fs::path installer = download("#!/bin/sh\necho ran >> \"" + runs.string() + "\"\n");
    fs::path dir = installer.parent_path();
    fs::path announced = dir / "announced", other = dir / "other", swap = dir / "swap";
    fs::copy_file(installer, announced);
    std::ofstream(other) << "#!/bin/sh\necho ran >> \"" << other_runs.string() << "\"\n";
    fs::permissions(announced, fs::perms::owner_all);
    fs::permissions(other, fs::perms::owner_all);
    // Renames one and then the other over the installer's name, as fast as it can.
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; !done; ++i) {
            ::unlink(swap.c_str());
            if (::link((i % 2 ? announced : other).c_str(), swap.c_str()) == 0) ::rename(swap.c_str(), installer.c_str());
        }
    });
    int started = 0;
    for (int i = 0; i < 200; ++i) {
        json reply = quit_install();
        if (reply["ok"] == true) ++started;
        else EXPECT_EQ(core::to_json_text(reply), kLocked);
    }
    done = true;
    swapper.join();
    EXPECT_GT(started, 0);
    auto lines = [&] {
        std::string s;
        core::read_file(runs, s);
        return int(std::count(s.begin(), s.end(), '\n'));
    };
    test::wait_until([&] { return lines() >= started; });
    EXPECT_EQ(lines(), started);
    EXPECT_FALSE(fs::exists(other_runs)) << "a file that was not the announced installer ran";
}

// A copy cut short beside the AppImage (its process gone, or at the single name older
// versions wrote to, a link to another file there) is removed by the next replacement, and
// nothing is written through it.
TEST_F(InstallerStart, CopiesLeftBesideTheAppImageByEarlierRunsAreRemoved) {
    download();
    fs::path apps = h.dir.root() / "Applications", outside = h.dir.root() / "outside";
    fs::create_directories(apps);
    fs::path running = apps / "Quorin.AppImage";
    std::ofstream(running) << "old version";
    std::ofstream(outside) << "untouched";
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    struct Leftover {
        std::string name;
        bool link;
    };
    const Leftover leftovers[] = {{".Quorin.AppImage.tmp" + std::to_string(gone) + ".0", false},
                                  {".Quorin.AppImage.update-tmp", true}};
    for (const Leftover& l : leftovers) {
        if (l.link) fs::create_symlink(outside, apps / l.name);
        else std::ofstream(apps / l.name) << "half a copy";
    }
    ::setenv("APPIMAGE", running.c_str(), 1);

    EXPECT_EQ(core::to_json_text(quit_install()), R"({"ok":true})");
    std::string ran = waited_marker();
    EXPECT_EQ(ran.rfind(running.string() + " ", 0), 0u) << ran;
    for (const Leftover& l : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(apps / l.name))) << l.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
    std::string kept;
    core::read_file(outside, kept);
    EXPECT_EQ(kept, "untouched");
    EXPECT_EQ(quit_code(), 0);
}
