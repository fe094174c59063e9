// A real answer from the real inference library: a tiny model written by the test is
// installed as a package with node-llama-cpp in the script's layout, and a chat question
// goes through `ai_ask`, the built-in script, Node.js and the library.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>

#include "ai/install.hpp"
#include "ai_fixture.hpp"
#include "platform/child_process.hpp"
#include "platform/fakes.hpp"
#include "support/commands.hpp"
#include "tiny_gguf.hpp"

namespace quorin::ai::test {
namespace {

// scripts/setup installs the library here (CPU build only).
const fs::path kEngineModules = QUORIN_AI_ENGINE_MODULES;

// Keeps the test, and the threads and children it starts while this lives, on one
// processor. The script gives the library one thread per processor the program may use;
// on a machine busy with other tests, threads of one model waiting on each other at
// every step would slow it a thousandfold.
class OneProcessor {
public:
    OneProcessor() {
        ok_ = sched_getaffinity(0, sizeof old_, &old_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &old_)) {
                CPU_SET(c, &one);
                break;
            }
        if (ok_) sched_setaffinity(0, sizeof one, &one);
    }
    ~OneProcessor() {
        if (ok_) sched_setaffinity(0, sizeof old_, &old_);
    }

private:
    cpu_set_t old_;
    bool ok_ = false;
};

TEST(RealGeneration, ChatIsAnsweredByTheLibraryFromATinyModel) {
    if (!fs::exists(kEngineModules / "node-llama-cpp" / "dist" / "index.js"))
        GTEST_SKIP() << "node-llama-cpp is not installed in " << kEngineModules << " (run scripts/setup)";
    if (!platform::find_on_path("node")) GTEST_SKIP() << "Node.js is not on PATH";

    OneProcessor one;  // before the harness, so its command thread inherits the set
    quorin::test::CoreHarness h;
    quorin::register_ai_commands(*h.dispatcher, *h.services);
    ScopedEnv mock("AI_DEV_MOCK", std::nullopt);

    // The package as it is published: manifest, model, and the library with its
    // dependencies under vendor/.
    const fs::path pkg = h.dir.root() / "package";
    write_file(pkg / "manifest.json",
               R"({"id":"ai-analysis","version":"0.0.1-test","models":["tiny.gguf"],"features":["chat"]})");
    fs::create_directories(pkg / "models");
    write_tiny_gguf(pkg / "models" / "tiny.gguf", 20240601);
    EXPECT_LT(fs::file_size(pkg / "models" / "tiny.gguf"), 400u * 1024);
    for (const auto& entry : fs::directory_iterator(kEngineModules)) {
        const auto name = entry.path().filename();
        const fs::path to = name == "node-llama-cpp" ? pkg / "vendor" / name : pkg / "vendor" / "node_modules" / name;
        fs::create_directories(to.parent_path());
        fs::copy(entry.path(), to, fs::copy_options::recursive);
    }
    platform::FakeDialogs dialogs;
    dialogs.answer = pkg;
    auto installed = ai_install_from_dir(dialogs);
    ASSERT_TRUE(installed["ok"]) << installed;
    auto status = h.value("ai_status");
    ASSERT_TRUE(status["data"]["engine"]["available"]) << status;

    const auto t0 = std::chrono::steady_clock::now();
    auto r = h.value("ai_ask", {{"payload", {{"type", "chat"}, {"question", "你好"}}}});
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(r["ok"]) << r;
    const auto answer = r["data"]["answer"].get<std::string>();
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(answer.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << answer;
    EXPECT_EQ(r["data"]["mock"], false);
    std::printf("real generation: %zu characters in %.2f s (node start, library and model load included)\n",
                answer.size(), took);
}

}  // namespace
}  // namespace quorin::ai::test
