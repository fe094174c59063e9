// The launcher starts without waiting, reaps what it started, and reports a failed start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/chat_client.hpp"
#include "platform/launcher.hpp"
#include "support/harness.hpp"

namespace quorin::platform {
namespace {
namespace fs = std::filesystem;

// Children of this process that have ended but were not collected.
int zombie_children() {
    int n = 0;
    std::string me = std::to_string(::getpid());
    for (auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == me && state == "Z") ++n;
    }
    return n;
}

TEST(ProcessLauncher, StartsWithoutWaitingAndReapsTheChild) {
    test::TempDataDir dir;
    fs::path marker = dir.root() / "ran", go = dir.root() / "go";
    ProcessLauncher l;
    // The child ends only once the test says so (or after a minute): a start that waited
    // for it would come back late, with the child's mark already made.
    ASSERT_TRUE(l.start("/bin/sh", {"-c",
                                    "i=0; while [ ! -e \"$1\" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done; "
                                    "touch \"$0\"",
                                    marker.string(), go.string()}));
    EXPECT_FALSE(fs::exists(marker)) << "start waited for the child";
    std::ofstream(go).close();
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(marker); }));
    EXPECT_TRUE(test::wait_until([] { return zombie_children() == 0; })) << "the ended child was not reaped";
}

TEST(ProcessLauncher, ReportsWhatCannotStart) {
    test::TempDataDir dir;
    ProcessLauncher l;
    EXPECT_FALSE(l.start((dir.root() / "missing").string(), {}));
    EXPECT_FALSE(l.start(dir.root().string(), {}));  // a folder
    EXPECT_FALSE(l.start("quorin-no-such-program", {}));
}

TEST(StartInNewSession, TheProgramLeadsASessionOfItsOwnAndFailuresCarryTheSystemText) {
    test::TempDataDir dir;
    fs::path marker = dir.root() / "sid";
    fs::path script = dir.root() / "installer.sh";
    std::ofstream(script) << "#!/bin/sh\nread -r stat < /proc/$$/stat\necho \"$$ $stat\" > \"" << marker.string()
                          << ".tmp\"\nmv \"" << marker.string() << ".tmp\" \"" << marker.string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    ASSERT_EQ(start_in_new_session(script), std::nullopt);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(marker); }));
    std::ifstream in(marker);
    std::string pid, rest;
    ASSERT_TRUE(std::getline(in >> pid, rest));
    // /proc/PID/stat: pid (comm) state ppid pgrp session ...
    std::istringstream fields(rest.substr(rest.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, pid);
    EXPECT_EQ(pgrp, pid);
    EXPECT_NE(session, std::to_string(::getsid(0)));

    auto missing = start_in_new_session(dir.root() / "missing");
    ASSERT_TRUE(missing.has_value());
    EXPECT_NE(missing->find("No such file or directory"), std::string::npos) << *missing;
    auto folder = start_in_new_session(dir.root());
    ASSERT_TRUE(folder.has_value());
    EXPECT_NE(folder->find("Permission denied"), std::string::npos) << *folder;
    // A bare name is a path relative to the working folder, never a PATH lookup.
    EXPECT_TRUE(start_in_new_session("sh").has_value());
}

TEST(ChatClient, CandidatesStartInTheLocalDataFolder) {
    ::setenv("LOCALAPPDATA", "/tmp/la", 1);
    auto c = chat_client_candidates();
    ::unsetenv("LOCALAPPDATA");
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0], fs::path("/tmp/la/flatpak/exports/bin/com.tencent.WeChat"));
    for (const auto& p : c) EXPECT_TRUE(p.is_absolute()) << p;
}

}  // namespace
}  // namespace quorin::platform
