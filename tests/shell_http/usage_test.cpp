// The program's own word about how to call it: --help and --version answer and leave.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/harness.hpp"
#include "update/feed.hpp"

namespace {

struct Run {
    int status = -1;
    std::string out;
};

Run run_quorin(const std::string& args, const std::string& appdata) {
    std::string cmd = "APPDATA='" + appdata + "' '" QUORIN_BIN "' " + args + " 2>/dev/null";
    Run r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(Usage, HelpAndVersionAnswerWithoutStartingOrWritingAnything) {
    quorin::test::TempDataDir dir;
    std::filesystem::remove_all(dir.data());

    auto help = run_quorin("--help", dir.root().string());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: quorin", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("data folder: " + dir.data().string() + "\n"), std::string::npos) << help.out;
    for (const char* setting : {"QUORIN_SERVER_URL", "QUORIN_PORTAL_URL", "QUORIN_SCHEDULER", "QUORIN_LAN_PORT",
                                "AI_DEV_MOCK", "AI_PLUGIN_MIRROR", "AI_PLUGIN_SHA256"})
        EXPECT_NE(help.out.find(setting), std::string::npos) << setting;

    auto version = run_quorin("--version", dir.root().string());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quorin " + std::string(quorin::update::kAppVersion) + "\n");

    EXPECT_EQ(run_quorin("--no-such-flag", dir.root().string()).status, 2);
    EXPECT_FALSE(std::filesystem::exists(dir.data())) << "asking for help must not make the data folder";
}

}  // namespace
