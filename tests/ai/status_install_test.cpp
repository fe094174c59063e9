// Engine status, installation from a chosen folder, and removal of the AI package.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "ai/install.hpp"
#include "ai/status.hpp"
#include "ai_fixture.hpp"
#include "core/paths.hpp"
#include "platform/fakes.hpp"
#include "support/commands.hpp"

namespace quorin::ai::test {
namespace {

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(core::data_dir()); }
    json engine() { return ai_status()["data"]["engine"]; }
    fs::path bin() const { return dir.root() / "bin"; }
    quorin::test::TempDataDir dir;
    ScopedEnv mock{"AI_DEV_MOCK", std::nullopt};
};

// Runs a table of broken set-ups through the status and expects the first failing check to be the
// one reported: node, then the package, then the model. A complete package without a working node
// therefore still blames node.
TEST_F(StatusTest, ReasonsInTheOrderTheyAreTested) {
    const std::string no_node = "未检测到 Node.js 运行时（AI 本地推理依赖它），请安装 Node.js 后重试，或使用经典版";
    const std::string no_plugin = "AI 分析插件未安装，请先安装插件（插件内含本地模型）";
    const std::string no_model = "插件内未找到模型文件（models/*.gguf）";
    struct Case {
        const char* node;       // body of the stand-in node; nullptr: no node at all
        const char* model;      // the file put into models/, "" for none; nullptr: no package
        // Null when the engine should be available, so this one field also gives the expected
        // `available` flag.
        json reason;
    };
    // A node counts when it answers, not when it merely exists: one that exits with 1 and one that
    // sleeps for 60 seconds both give the no-node reason. Among model names, the extension is
    // matched in any letter case, while an unfinished `.part` file and a bare `.gguf` do not
    // count.
    const Case cases[] = {
        {nullptr, nullptr, no_node},
        {nullptr, "m.gguf", no_node},
        {"exit 1", "m.gguf", no_node},
        {"exec sleep 60", "m.gguf", no_node},
        {"echo v20", nullptr, no_plugin},
        {"echo v20", "", no_model},
        {"echo v20", "m.gguf.part", no_model},
        {"echo v20", ".gguf", no_model},
        {"echo v20", "MODEL.GGUF", nullptr},
    };
    for (const auto& c : cases) {
        // The package of the previous case must go, or a case without one would find it still
        // installed.
        fs::remove_all(ai_plugin_dir());
        if (c.model) write_package(ai_plugin_dir(), kGoodManifest, c.model);
        // Makes sure the models folder exists in the case with no model file, so that it tests an
        // empty folder rather than a missing one.
        if (c.model && !*c.model) fs::create_directories(ai_plugin_dir() / "models");
        std::optional<std::string> body;
        if (c.node) body = c.node;
        // Each case gets its own folder, named by its index in the table (`&c - cases`), so no
        // case can pick up the node of an earlier one. The node has to live until the checks at
        // the end of the loop body.
        FakeNode node(bin() / std::to_string(&c - cases), body, false);
        auto e = engine();
        EXPECT_EQ(e["reason"], c.reason) << (c.node ? c.node : "-") << " / " << (c.model ? c.model : "-");
        EXPECT_EQ(e["available"], c.reason.is_null());
    }
}

// Keeps two facts apart: `installed` stays true while the package folder is there, and `manifest`
// turns null as soon as its content is not acceptable.
TEST_F(StatusTest, PluginReportsTheManifestOnlyWhenItIsValid) {
    FakeNode node(bin(), "echo v20");
    auto plugin = [] { return ai_status()["data"]["plugin"]; };
    EXPECT_EQ(plugin(), json::parse(R"({"installed":false,"manifest":null})"));

    write_package(ai_plugin_dir(), kGoodManifest);
    EXPECT_EQ(plugin(), json({{"installed", true}, {"manifest", json::parse(kGoodManifest)}}));

    struct Case {
        std::string manifest;
        bool valid;
    };
    // The id must match exactly, so another letter case or a trailing space fails, and the version
    // must be present and be a string. An array around a good object, a leading byte order mark
    // and a byte that is not UTF-8 are refused too.
    const Case cases[] = {
        {R"({"id":"ai-analysis","version":""})", true},
        {R"({"id":"AI-analysis","version":"1"})", false},
        {R"({"id":"ai-analysis ","version":"1"})", false},
        {R"({"id":"ai-analysis","version":1})", false},
        {R"({"id":"ai-analysis"})", false},
        {R"([{"id":"ai-analysis","version":"1"}])", false},
        {"\xEF\xBB\xBF{\"id\":\"ai-analysis\",\"version\":\"1\"}", false},
        {"{\"id\":\"ai-analysis\",\"version\":\"\xFF\"}", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        // Overwrites the manifest alone. The rest of the package stays, which the engine check
        // after the loop relies on.
        write_file(ai_plugin_dir() / "manifest.json", c.manifest);
        auto p = plugin();
        EXPECT_TRUE(p["installed"]) << c.manifest;
        EXPECT_EQ(p["manifest"].is_object(), c.valid) << c.manifest;
        EXPECT_EQ(read_ai_manifest().has_value(), c.valid) << c.manifest;
    }
    // An invalid manifest does not make the engine unavailable by itself.
    EXPECT_EQ(engine()["available"], true);

    // A pipe in the manifest's place is not read: opening it would wait for a writer
    // that never comes, and the status would never answer.
    fs::remove(ai_plugin_dir() / "manifest.json");
    // mkfifo fails when the path exists, hence the removal just before. The test stops if no pipe
    // was made, because a missing manifest could give the same null below and prove nothing about
    // pipes.
    ASSERT_EQ(::mkfifo((ai_plugin_dir() / "manifest.json").c_str(), 0600), 0);
    EXPECT_EQ(plugin(), json({{"installed", true}, {"manifest", nullptr}}));
    EXPECT_FALSE(read_ai_manifest().has_value());
}

// A manifest far larger than any manifest (a sparse gigabyte) is refused unread: the
// status says which file and why, and the program's memory stays where it was.
TEST_F(StatusTest, AHugeManifestIsRefusedUnreadWithAReasonNamingIt) {
    write_package(ai_plugin_dir(), kGoodManifest);
    const fs::path manifest = ai_plugin_dir() / "manifest.json";
    // Growing the file adds zeros without writing them, so the gigabyte costs little disk space
    // and no time.
    fs::resize_file(manifest, std::uintmax_t(1) << 30);
    FakeNode node(bin(), std::string("echo v20"), false);
    // Started after the set-up, so that the growth measured is that of the status call.
    PeakMemory memory;
    auto status = ai_status()["data"];
    // Unlike a manifest with bad content, which leaves the engine available, one too large to read
    // makes it unavailable and becomes its reason.
    EXPECT_EQ(status["engine"]["reason"], "AI 分析插件清单无法读取：文件“" + manifest.string() + "”超过 1 MB，未读取");
    EXPECT_EQ(status["engine"]["available"], false);
    EXPECT_EQ(status["plugin"], json({{"installed", true}, {"manifest", nullptr}}));
    // The limit is 64 MiB, far below the 1 GiB that reading the file whole would take, yet with
    // room for ordinary allocations.
    EXPECT_LT(memory.growth_kb(), 64 * 1024) << (memory.reset() ? "" : "(peak not reset)");
}

TEST_F(StatusTest, HardwareAndMockMode) {
    FakeNode node(bin(), "echo v20");
    auto hw = engine()["hardware"];
    EXPECT_EQ(hw["hasGpu"], false);
    EXPECT_EQ(hw["gpuBackends"], json::array());
    EXPECT_EQ(hw["cpuFeatures"], json::array());
    EXPECT_EQ(hw["memGB"], memory_whole_gb(total_memory_gb()));
    EXPECT_EQ(hw["tier"], memory_tier(total_memory_gb()));
    EXPECT_EQ(total_memory_gb(), std::round(total_memory_gb()));

    // The steps lie at 8 and 16 GB, each belonging to the higher tier: 7 is S, 8 and 15 are M, 16
    // is L. Zero and NaN, where the memory is not known, fall to the lowest.
    const std::pair<double, const char*> tiers[] = {{7, "S"}, {8, "M"}, {15, "M"}, {16, "L"}, {0, "S"}, {NAN, "S"}};
    for (auto [gb, tier] : tiers) EXPECT_EQ(memory_tier(gb), tier) << gb;
    // Halves round away from zero (7.5 to 8, -2.5 to -3). NaN becomes 0 and a value beyond the
    // integer range is held at its maximum, since converting either directly would be undefined
    // behaviour.
    const std::pair<double, std::int64_t> whole[] = {{7.5, 8}, {-2.5, -3}, {NAN, 0}, {1e300, INT64_MAX}};
    for (auto [gb, n] : whole) EXPECT_EQ(memory_whole_gb(gb), n) << gb;

    // Mock mode needs exactly the text `1`: other spellings and surrounding spaces leave it off.
    const std::pair<std::optional<std::string>, bool> modes[] = {
        {"1", true}, {std::nullopt, false}, {"true", false}, {"01", false}, {" 1", false}, {"1 ", false}, {"", false}};
    for (const auto& [value, on] : modes) {
        ScopedEnv env("AI_DEV_MOCK", value);
        EXPECT_EQ(engine()["mockMode"], on) << value.value_or("<unset>");
    }
}

// The status starts `node --version`, which may take its time: the command waits for it
// as a task of its own, so a command sent while `node` is held is answered first.
TEST(StatusCommandTest, ACommandSentWhileNodeIsProbedIsAnsweredFirst) {
    using namespace std::chrono_literals;
    quorin::test::CoreHarness h;
    quorin::register_ai_commands(*h.dispatcher, *h.services);
    ScopedEnv mock{"AI_DEV_MOCK", std::nullopt};
    const fs::path release = h.dir.root() / "release";
    // The node loops until the release file appears and then prints its version, so the test
    // decides when the probe ends instead of guessing at timings.
    FakeNode node(h.dir.root() / "bin", "while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done; echo v20");
    auto status = start_call(*h.dispatcher, "ai_status", json::object());
    // The next command must be sent while node is running. Without this wait it could be answered
    // before the probe had begun, and the test would pass without showing anything.
    ASSERT_TRUE(quorin::test::wait_until([&] { return node.ran(); }));

    auto market = h.call("ai_market");
    EXPECT_TRUE(market.resolved) << market.text;
    // A wait of zero just looks whether the answer is there already.
    EXPECT_FALSE(status.answered_within(0ms)) << "the status was answered before the held node ended";
    write_file(release, "");
    // An upper limit for slow machines, not a delay: the wait ends when the answer comes.
    ASSERT_TRUE(status.answered_within(300s));
    auto answer = status.answer.get();
    ASSERT_TRUE(answer.resolved) << answer.text;
    EXPECT_EQ(answer.value()["ok"], true);
}

// The entry is built from the environment at the time of the call, so two calls in one test can
// differ. The digest is handed on untouched, with its capitals and trailing space; tolerance for
// letter case belongs to the comparison tested below.
TEST_F(StatusTest, MarketEntryFollowsTheEnvironment) {
    {
        ScopedEnv m("AI_PLUGIN_MIRROR", std::nullopt), s("AI_PLUGIN_SHA256", std::nullopt);
        auto e = ai_plugin_descriptor().at(0);
        EXPECT_EQ(e["mirror"].get<std::string>().rfind("https://", 0), 0u);
        EXPECT_EQ(e["id"], "ai-analysis");
        EXPECT_EQ(e["name"], "AI 分析插件");
        EXPECT_EQ(e["sizeMB"], 1122);
        EXPECT_EQ(e["features"], json::parse(R"(["table-qa","market-analysis","chat","report"])"));
    }
    ScopedEnv m("AI_PLUGIN_MIRROR", ""), s("AI_PLUGIN_SHA256", "ABCDEF ");
    auto e = ai_plugin_descriptor();
    EXPECT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["mirror"], "");
    EXPECT_EQ(e[0]["sha256"], "ABCDEF ");
}

TEST(Sha256, ComparesDigestsIgnoringLetterCaseOnly) {
    quorin::test::TempDataDir dir;
    const auto f = dir.root() / "f.bin";
    write_file(f, "abc");
    const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(file_sha256_hex(f), hex);
    std::string upper = hex;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(file_sha256_matches(f, upper));
    // The last entry keeps the full length of 64 digits but shifts them by one, so a check of
    // length alone would not refuse it.
    for (const std::string& bad : {std::string(""), hex + " ", " " + hex, "sha256:" + hex, hex.substr(1) + "0"})
        EXPECT_FALSE(file_sha256_matches(f, bad)) << bad;
    // A file that cannot be read counts as a mismatch and must not throw.
    EXPECT_FALSE(file_sha256_matches(dir.root() / "missing", hex));
}

// ---------------------------------------------------------------- install from a folder, removal

class FolderInstallTest : public StatusTest {
protected:
    // Sets what the folder dialog will answer, with nullopt standing for a cancelled choice, and
    // runs the installation. The fake dialog is shared by all calls in a test, so its record of
    // opened folders grows with each.
    json install(const std::optional<fs::path>& chosen) {
        dialogs.answer = chosen;
        return ai_install_from_dir(dialogs);
    }
    fs::path source() const { return dir.root() / "picked"; }
    platform::FakeDialogs dialogs;
};

TEST_F(FolderInstallTest, InstallsACopyAndAnswersTheManifest) {
    write_package(source(), kGoodManifest);
    // A file deep in the tree shows that the whole package is copied, not just the manifest and
    // models.
    write_file(source() / "vendor/node-llama-cpp/dist/index.js", "export {};");
    auto r = install(source());
    EXPECT_EQ(r, json({{"ok", true}, {"manifest", json::parse(kGoodManifest)}}));
    ASSERT_EQ(dialogs.folders.size(), 1u);
    EXPECT_EQ(dialogs.folders[0].title, "选择 AI 分析插件目录（需包含 manifest.json）");
    EXPECT_EQ(read_all(ai_plugin_dir() / "vendor/node-llama-cpp/dist/index.js"), "export {};");
    EXPECT_TRUE(fs::exists(source() / "manifest.json")) << "the chosen folder stays as it was";

    // Models may be missing here, and a manifest without a text version is answered as parsed.
    fs::remove_all(source() / "vendor");
    // This manifest has no version, which the status would report as null, yet the installation
    // accepts it: here the id decides.
    write_file(source() / "manifest.json", R"({"id":"ai-analysis","models":[]})");
    EXPECT_EQ(install(source()), json::parse(R"({"ok":true,"manifest":{"id":"ai-analysis","models":[]}})"));
    EXPECT_FALSE(fs::exists(ai_plugin_dir() / "vendor")) << "the new package replaces the old one whole";

    // Nothing but the package may remain beside it, so a leftover working folder from either
    // installation would show up here.
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(ai_plugins_root())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"ai-analysis"});
}

TEST_F(FolderInstallTest, RefusalsKeepTheInstalledPackage) {
    write_package(ai_plugin_dir(), kGoodManifest);
    struct Case {
        std::function<fs::path()> prepare;  // gives the chosen folder
        // Null when the wording of the error is left open and any text will do.
        json reply;
    };
    auto fail = [](const std::string& e) { return json({{"ok", false}, {"error", e}}); };
    // The last three cases cover overlap in both directions. A source inside the installed package
    // would vanish when that package is replaced, and one that contains it would be copied into
    // itself.
    const Case cases[] = {
        {[&] { write_file(source() / "sub/manifest.json", kGoodManifest); return source(); },
         fail("所选目录缺少 manifest.json，不是有效的插件包")},
        {[&] { write_file(source() / "manifest.json", "{oops"); return source(); }, fail("清单解析失败")},
        {[&] { write_file(source() / "manifest.json", R"({"id":"other","version":"1"})"); return source(); },
         fail("插件清单无效：id 不匹配")},
        {[&] { write_file(source() / "manifest.json", R"({"id":1,"version":"1","models":["a"]})"); return source(); },
         fail("插件清单无效：id 不匹配")},
        {[&] { fs::create_directories(source() / "manifest.json"); return source(); },
         json()},  // a folder named manifest.json cannot be read
        {[&] { return ai_plugin_dir(); }, fail("本地安装失败：所选目录位于已安装的插件目录内")},
        {[&] { write_package(ai_plugin_dir() / "copy", kGoodManifest); return ai_plugin_dir() / "copy"; },
         fail("本地安装失败：所选目录位于已安装的插件目录内")},
        {[&] { write_file(dir.root() / "manifest.json", kGoodManifest); return dir.root(); },
         fail("本地安装失败：所选目录包含插件安装目录")},
    };
    for (const auto& c : cases) {
        // Must come before `prepare`, which fills the folder again for its own case.
        fs::remove_all(source());
        auto chosen = c.prepare();
        auto r = install(chosen);
        EXPECT_FALSE(r["ok"]) << r;
        if (c.reply.is_null()) EXPECT_TRUE(r["error"].is_string()) << r;
        else EXPECT_EQ(r, c.reply);
        // Manifest and model are both checked, since a refusal that came too late could have
        // removed or replaced part of the package.
        EXPECT_EQ(read_all(ai_plugin_dir() / "manifest.json"), kGoodManifest) << r;
        EXPECT_TRUE(fs::exists(ai_plugin_dir() / "models/m.gguf")) << r;
        // One case puts its source inside the installed package, where clearing `source()` does
        // not reach it.
        fs::remove_all(ai_plugin_dir() / "copy");
    }
    // A cancelled choice carries no error, so a caller can tell it from a failure.
    EXPECT_EQ(install(std::nullopt), json::parse(R"({"ok":false,"canceled":true})"));
    // Without a window the choice is refused with the reason, never a silent cancel.
    platform::HeadlessDialogs headless;
    EXPECT_EQ(ai_install_from_dir(headless), (json{{"error", platform::kNoWindowRefusal}, {"ok", false}}));
}

TEST_F(FolderInstallTest, UninstallRemovesThePackageAndReportsWhenThereIsNone) {
    const json none = {{"ok", false}, {"error", "卸载失败：AI 分析插件未安装"}};
    EXPECT_EQ(ai_uninstall_plugin(), none);
    write_package(ai_plugin_dir(), kGoodManifest);
    EXPECT_EQ(ai_uninstall_plugin(), json({{"ok", true}}));
    EXPECT_FALSE(fs::exists(ai_plugin_dir()));
    EXPECT_EQ(ai_uninstall_plugin(), none);
}

// A link at the package folder's name (another user's folder, say) is removed, never
// followed: installing writes, and uninstalling removes, nothing outside the data folder.
TEST_F(FolderInstallTest, ALinkAtThePackageFolderIsReplacedAndNothingOutsideIsTouched) {
    // Holds a folder with the package's own name, so code that followed the link would take it for
    // an installed package and delete or overwrite it.
    const fs::path outside = dir.root() / "elsewhere";
    write_file(outside / "ai-analysis/manifest.json", "not the program's");
    write_package(source(), kGoodManifest);
    struct Case {
        const char* what;
        std::function<json()> act;
        bool ok;
    };
    // The installation comes last because the check after the loop reads the package it leaves
    // behind.
    const Case cases[] = {
        {"uninstall", [] { return ai_uninstall_plugin(); }, false},  // nothing of ours to remove
        {"install from a folder", [&] { return install(source()); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all deletes a link itself and not what it points to, so this clean-up cannot
        // touch the outside folder.
        fs::remove_all(ai_plugins_root());
        fs::create_directories(ai_plugins_root().parent_path());
        fs::create_directory_symlink(outside, ai_plugins_root());
        EXPECT_EQ(c.act()["ok"], c.ok);
        EXPECT_FALSE(fs::is_symlink(ai_plugins_root()));
        EXPECT_TRUE(fs::is_directory(ai_plugins_root()));
        std::vector<std::string> there;
        // The listing has one folder with one file, and a folder is visited before its content, so
        // the order compared below is fixed.
        for (auto& e : fs::recursive_directory_iterator(outside)) there.push_back(e.path().lexically_relative(outside).string());
        EXPECT_EQ(there, (std::vector<std::string>{"ai-analysis", "ai-analysis/manifest.json"}));
        EXPECT_EQ(read_all(outside / "ai-analysis/manifest.json"), "not the program's");
    }
    EXPECT_EQ(read_all(ai_plugin_dir() / "manifest.json"), kGoodManifest);
}

}  // namespace
}  // namespace quorin::ai::test
