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
    // Stays at -1 when the shell could not be started or did not exit normally, a value no exit
    // code can take, so a test expecting 0 or 2 fails.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with `args` (shell words) on the data folder under `appdata`.
Run run_quorin(const std::string& args, const std::string& appdata) {
    const std::string err_file = appdata + "/stderr.txt";
    // The assignment before the command sets APPDATA for the child alone. `args` goes in unquoted
    // so that the shell splits it: `--serve --port ''` arrives as three arguments, the last one
    // empty. `appdata` stands in single quotes and so must contain none itself.
    std::string cmd = "APPDATA='" + appdata + "' '" QUORIN_BIN "' " + args + " 2>'" + err_file + "'";
    Run r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Read only after pclose, which waits for the child, so everything it wrote to standard error
    // is in the file by now.
    if (FILE* e = std::fopen(err_file.c_str(), "r")) {
        while ((n = fread(buf, 1, sizeof buf, e)) > 0) r.err.append(buf, n);
        std::fclose(e);
    }
    std::filesystem::remove(err_file);
    return r;
}

TEST(Usage, HelpAndVersionAnswerWithoutStartingOrWritingAnything) {
    quorin::test::TempDataDir dir;
    // The folder has to be gone before the first run; otherwise the check at the end could not
    // tell whether the program had made it.
    std::filesystem::remove_all(dir.data());

    auto help = run_quorin("--help", dir.root().string());
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(help.out.rfind("usage: quorin", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("data folder: " + dir.data().string() + "\n"), std::string::npos) << help.out;
    for (const char* setting : {"QUORIN_SERVER_URL", "QUORIN_PORTAL_URL", "QUORIN_SCHEDULER", "QUORIN_LAN_PORT",
                                "AI_DEV_MOCK", "AI_PLUGIN_MIRROR", "AI_PLUGIN_SHA256"})
        EXPECT_NE(help.out.find(setting), std::string::npos) << setting;

    auto version = run_quorin("--version", dir.root().string());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quorin " + std::string(quorin::update::kAppVersion) + "\n");

    EXPECT_FALSE(std::filesystem::exists(dir.data())) << "asking for help must not make the data folder";
}

TEST(Usage, AWrongCallSaysWhatWasWrongThenTheUsageAndDoesNothingElse) {
    quorin::test::TempDataDir dir;
    std::filesystem::remove_all(dir.data());
    const std::string usage = "usage: quorin [--serve [--port N]] | --help | --version\n";
    struct Case {
        const char* args;
        const char* said;  // the first line on standard error
    };
    // Every argument is judged first: --version or --help beside a mistake answers the
    // mistake, never the version or the help.
    const Case cases[] = {
        {"--bogus", "quorin: unknown option --bogus\n"},
        {"--serve --port", "quorin: --port needs a port number (0-65535)\n"},
        {"--serve --port abc", "quorin: --port abc: not a port number (0-65535)\n"},
        {"--serve --port 99999", "quorin: --port 99999: not a port number (0-65535)\n"},
        {"--serve --port -1", "quorin: --port -1: not a port number (0-65535)\n"},
        {"--serve --port ''", "quorin: --port : not a port number (0-65535)\n"},
        {"--port --serve", "quorin: --port --serve: not a port number (0-65535)\n"},
        {"--version --bogus", "quorin: unknown option --bogus\n"},
        {"--bogus --version", "quorin: unknown option --bogus\n"},
        {"--help --port x", "quorin: --port x: not a port number (0-65535)\n"},
        {"serve", "quorin: unknown option serve\n"},
    };
    for (const auto& c : cases) {
        auto r = run_quorin(c.args, dir.root().string());
        EXPECT_EQ(r.status, 2) << c.args;
        // Compares the whole of standard error, so an extra line fails too: for `serve` it must be
        // the line naming the unknown option, then the usage line, and nothing more.
        EXPECT_EQ(r.err, std::string(c.said) + usage) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.data())) << "a wrong call must not make the data folder";
}

}  // namespace
