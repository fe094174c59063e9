// Starting the downloaded installer: a stand-in installer script leaves a marker file,
// our own process is asked to end only from "ready", and a missing or altered installer
// locks the update instead of starting anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "fakes/fakes.hpp"
#include "fakes/update_feed.hpp"
#include "support/harness.hpp"
#include "update/install.hpp"
#include "update/state.hpp"

namespace quorin {
void register_update_commands(core::Dispatcher&, core::Services&);
}

using namespace quorin;
using quorin::test::CoreHarness;
namespace fs = std::filesystem;

namespace {

const char* kLocked = R"({"locked":true,"message":"安装包被安全软件删除或隔离","ok":false})";

struct InstallerStart : ::testing::Test {
    CoreHarness h;
    fakes::Fakes fakes;
    test::FixedClock no_wait;  // the 800 ms pause passes at once
    fs::path marker;

    InstallerStart() {
        update::update_state_reset_for_tests();
        register_update_commands(*h.dispatcher, *h.services);
        fakes.start();
        ::setenv("QUORIN_SERVER_URL", fakes.base_url().c_str(), 1);
        ::unsetenv("APPIMAGE");
        marker = h.dir.root() / "installer-ran";
    }
    ~InstallerStart() override {
        ::unsetenv("QUORIN_SERVER_URL");
        ::unsetenv("APPIMAGE");
        update::update_state_reset_for_tests();
    }

    // The stand-in installer: writes its process id and session into the marker file.
    std::string script() const {
        return "#!/bin/sh\nread -r stat < /proc/$$/stat\necho \"$0 $stat\" > \"" + marker.string() +
               ".tmp\"\nmv \"" + marker.string() + ".tmp\" \"" + marker.string() + "\"\n";
    }
    fs::path download() {
        fakes::UpdateRelease r;
        r.version = "0.2.29";
        r.installer = script();
        fakes.update_feed().set(r);
        json reply = h.value("update_check");
        EXPECT_EQ(reply["ready"], true) << reply;
        return fs::path(reply.value("path", ""));
    }
    json quit_install() { return update::update_quit_install(*h.app, {{}, &no_wait}); }
    std::string waited_marker() {
        for (int i = 0; i < 250 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string s;
        core::read_file(marker, s);
        return s;
    }
    int quit_code() {
        h.runtime.wait_idle();
        return h.shell.quit_code;
    }
    json state() { return h.value("update_state")["data"]; }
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update::update_state_reset_for_tests();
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

TEST_F(InstallerStart, AnInstallerThatCannotStartIsReportedAndNothingEnds) {
    fs::path installer = download();
    fs::remove(installer);
    fs::create_directory(installer);
    json reply = quit_install();
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"].get<std::string>().rfind("启动安装器失败：Permission denied", 0), 0u) << reply;
    EXPECT_EQ(quit_code(), -1);
    EXPECT_EQ(state()["state"], "ready");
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
