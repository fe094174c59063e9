// The plugin market client against the fake program server on 127.0.0.1: catalogue
// shapes and failures, downloads installed through the real installer, and faults.
#include "plugin/market.hpp"

#include <httplib.h>

#include "account/account_fixture.hpp"
#include "plugin/install.hpp"
#include "plugin/registry.hpp"
#include "plugin_fixture.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include "core/atomic_file.hpp"
#include "support/commands.hpp"

namespace quorin::test {
namespace {

using plugin::plugin_download_market;
using plugin::plugin_list_market;

// Each test gets its own running fake server, but the client reaches it only after point_at_fakes.
// Faults are armed in the fake beforehand, then the real client calls are made against it.
class MarketTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that did not start; TearDown still runs.
    void SetUp() override { ASSERT_GT(fakes.start(), 0); }
    CoreHarness h;
    fakes::Fakes fakes;
    // Declared last, so it is destroyed before the server and the harness. It stays null in a test
    // that sets the address itself.
    std::unique_ptr<ScopedEnv> env;
    void TearDown() override { fakes.stop(); }
    MarketTest() {}
    // Called from test bodies, so SetUp has already started the server whose address this reads.
    void point_at_fakes() { env = std::make_unique<ScopedEnv>("QUORIN_SERVER_URL", fakes.base_url()); }
    // Arms the fault through the fake's own HTTP control path. ASSERT_TRUE in this helper returns
    // from the helper only; the calling test goes on with a recorded failure.
    void cut_next(const std::string& path) {
        httplib::Client client("127.0.0.1", fakes.port());
        ASSERT_TRUE(client.Post("/__fake/market/cut", json{{"path", path}}.dump(), "application/json"));
    }
    // Looks at the direct children of the plugins folder for names that begin with ".dl-", which
    // rfind at position 0 tests as a prefix. With the error code, a folder that does not exist
    // gives an empty walk and so counts as having no leftovers.
    bool no_download_files() {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(plugin::plugins_root(), ec)) {
            if (e.path().filename().string().rfind(".dl-", 0) == 0) return false;
        }
        return true;
    }
};

TEST_F(MarketTest, CatalogueListsTheGoodPluginsInEitherShape) {
    point_at_fakes();
    json reply = plugin_list_market();
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["base"], fakes.base_url());
    std::vector<std::string> ids;
    for (auto& e : reply["list"]) ids.push_back(e["id"].get<std::string>() + "@" + e["version"].get<std::string>());
    // Compares the whole vector, so an extra entry or another order fails as well as a missing
    // one.
    EXPECT_EQ(ids, (std::vector<std::string>{"region-summary@1.1.0", "series-summary@1.0.0"}));

    // Sends back the list just received without its enclosing object; the client must give the
    // same entries for both shapes.
    fakes.server().script_json("/plugin/list", 200, reply["list"]);  // a bare array
    EXPECT_EQ(plugin_list_market()["list"], reply["list"]);
}

TEST_F(MarketTest, CatalogueFailuresAndOddBodies) {
    point_at_fakes();
    struct Case {
        const char* what;
        int status;
        std::string body;
        json expected;
    };
    // The answer for a 2xx reply that yields no list: still a success, with the base address and
    // an empty array. Bodies that are not JSON or hold the wrong type end here too, as does the
    // odd status 299.
    const json empty_ok = {{"base", fakes.base_url()}, {"list", json::array()}, {"ok", true}};
    std::vector<Case> cases = {
        {"object without list", 200, R"({"items": [1]})", empty_ok},
        {"list not an array", 200, R"({"list": {"id": "x"}})", empty_ok},
        {"empty body", 200, "", empty_ok},
        {"not JSON", 200, "<html>busy</html>", empty_ok},
        {"server error", 500, "{}", json{{"error", "插件市场响应异常：HTTP 500 Internal Server Error"}, {"ok", false}}},
        {"not found", 404, "", json{{"error", "插件市场响应异常：HTTP 404 Not Found"}, {"ok", false}}},
        {"odd status", 299, "[]", empty_ok},
        {"unknown status", 599, "", json{{"error", "插件市场响应异常：HTTP 599 <unknown status code>"}, {"ok", false}}},
    };
    // Each reply is compared whole, so an HTTP failure must carry only "error" and "ok" and no
    // "base" or "list".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::ScriptedReply r;
        r.status = c.status;
        r.body = c.body;
        fakes.server().script("/plugin/list", r);
        EXPECT_EQ(plugin_list_market(), c.expected);
    }
    // A catalogue body cut off on the way also counts as an empty catalogue. The download test
    // expects the opposite for the same fault: a cut package is an error.
    cut_next("/plugin/list");
    EXPECT_EQ(plugin_list_market(), empty_ok);
}

TEST_F(MarketTest, CatalogueWithoutAServer) {
    ClosedPort closed;
    // The fixture's server is running but left out: this override sends the client to a port where
    // nothing listens.
    ScopedEnv env_closed("QUORIN_SERVER_URL", closed.url());
    json reply = plugin_list_market();
    EXPECT_EQ(reply["ok"], false);
    std::string error = reply["error"];
    // Only the two ends of the message are pinned. The text between the brackets is the reason for
    // the failed connection and may differ between systems.
    EXPECT_EQ(error.rfind("无法连接插件市场（", 0), 0u) << error;
    const std::string tail = "），可改用\"本地导入\"安装插件包";
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail);
}

TEST_F(MarketTest, CatalogueThatStallsPastItsLimit) {
    point_at_fakes();
    fakes::ScriptedReply r;
    // This body alone would give a successful empty catalogue, so the failure below can come only
    // from the delay.
    r.body = "[]";
    // Two seconds more than the client's own limit, so the client gives up before the reply is
    // due.
    r.delay_ms = int(plugin::kMarketListTimeoutMs) + 2000;
    fakes.server().script("/plugin/list", r);
    json reply = plugin_list_market();
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"].get<std::string>().rfind("无法连接插件市场（", 0), 0u);
}

TEST_F(MarketTest, DownloadInstallsThePackageAndAnUpdateReplacesIt) {
    point_at_fakes();
    json old = plugin_download_market(*h.db, "region-summary", std::string("1.0.0"));
    EXPECT_EQ(old, json::parse(R"({"ok": true, "plugin": {"id": "region-summary", "name": "区域汇总", "version": "1.0.0"}})"));
    // The folder depends on the id and not on the version, which is why the same path is checked
    // again after the update.
    fs::path dir = plugin::plugin_dir("region-summary");
    EXPECT_EQ(slurp(dir / "assets" / "icons" / "icon.txt"), "icon");

    json latest = plugin_download_market(*h.db, "region-summary", std::nullopt);
    EXPECT_EQ(latest["plugin"]["version"], "1.1.0");
    // The icons folder came with 1.0.0 and must be gone. An update that merely copied new files
    // over the old ones would leave it behind.
    EXPECT_FALSE(fs::exists(dir / "assets" / "icons"));
    EXPECT_EQ(slurp(dir / "assets" / "readme.txt"), "第二版说明");
    EXPECT_TRUE(no_download_files());
    // A download is registered as coming from the market, not as a local import.
    json listed = plugin::plugin_list(*h.db);
    // Two installations of one id leave one registry entry, not one for each version.
    ASSERT_EQ(listed["list"].size(), 1u) << listed;
    EXPECT_EQ(listed["list"][0]["origin"], "market");

    auto log = fakes.server().requests_to("/plugin/download");
    // One request for each of the two downloads, which also makes log[0] below valid to read.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].authorization.has_value());  // no credential goes to the market
}

TEST_F(MarketTest, DownloadFailuresLeaveNothingBehind) {
    point_at_fakes();
    // Version 1.0.0 is the state each failure must preserve. The cases then ask for no particular
    // version, which for this id means 1.1.0, so an installation that slipped through would show
    // in the manifest.
    ASSERT_EQ(plugin_download_market(*h.db, "region-summary", std::string("1.0.0"))["ok"], true);
    struct Case {
        const char* what;
        std::string id;
        std::function<void()> fault;
        std::string error;  // exact, or a prefix ending in "："
    };
    auto scripted = [&](int status, std::string body) {
        // The status and body are captured by value because the returned function runs later, in
        // the loop, when the arguments of this call are gone.
        return [this, status, body] {
            fakes::ScriptedReply r;
            r.status = status;
            r.body = body;
            r.content_type = "application/zip";
            fakes.server().script("/plugin/download", r);
        };
    };
    // Cases with an empty fault rely on the fake's own answers: an id it does not know, or one of
    // its broken packages. The "too large" body is exactly one byte over the limit.
    std::vector<Case> cases = {
        {"unknown id", "no-such-plugin", [] {}, "下载失败：HTTP 404 Not Found"},
        {"server error", "region-summary", scripted(500, ""), "下载失败：HTTP 500 Internal Server Error"},
        {"cut body", "region-summary", [this] { cut_next("/plugin/download"); }, "下载安装失败："},
        {"not a zip", "region-summary", scripted(200, "PK? no"), "解压失败："},
        {"empty body", "region-summary", scripted(200, ""), "解压失败："},
        {"too large", "region-summary", scripted(200, std::string(plugin::kMarketPackageMaxBytes + 1, 'x')),
         "下载安装失败：安装包过大"},
        {"missing config", "broken-no-config", [] {}, "安装包缺少 config.json"},
        {"broken pipeline", "broken-pipeline", [] {}, "config.json 校验失败：步骤1(group)group 缺少 by[]"},
        {"path outside", "broken-traversal", [] {}, "解压失败："},
        {"newer engine", "broken-api", [] {}, "插件 apiVersion 2 过高，当前引擎仅支持 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.fault();
        json reply = plugin_download_market(*h.db, c.id, std::nullopt);
        EXPECT_EQ(reply["ok"], false);
        std::string error = reply.value("error", "");
        // The full-width colon takes three bytes in UTF-8, hence the 3. "解压失败：" ends in it and is
        // matched as a prefix; "下载安装失败：安装包过大" does not and must match exactly.
        if (c.error.size() >= 3 && c.error.compare(c.error.size() - 3, 3, "：") == 0) EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        else EXPECT_EQ(error, c.error);
        EXPECT_TRUE(no_download_files());
        EXPECT_EQ(json::parse(slurp(plugin::plugin_dir("region-summary") / "manifest.json"))["version"], "1.0.0");
        // A package entry whose path leads outside its folder must not have been written in either
        // of these places.
        EXPECT_FALSE(fs::exists(h.dir.root() / "escaped.txt"));
        EXPECT_FALSE(fs::exists(h.dir.data() / "escaped.txt"));
    }
    // A download that cannot be written (a file-size limit stands in for a full disk) says
    // why, in the system's words.
    {
        // Held in an optional so the limit can be lifted as soon as the reply is in, before the
        // checks that follow.
        std::optional<FileSizeLimit> limit(std::in_place, 16);
        json reply = plugin_download_market(*h.db, "region-summary", std::nullopt);
        limit.reset();
        EXPECT_EQ(reply, core::reply_error("下载文件写入失败：" + core::os_error_text(EFBIG)));
        EXPECT_TRUE(no_download_files());
    }
    auto conn = core::lock_db(*h.db);
    // Only the 1.0.0 installation from the start is registered; none of the failures added a row.
    EXPECT_EQ(plugin::list_plugins(*conn).size(), 1u);
}

// Holds every installation at one stage until released, and says when one got there.
class InstallGate {
public:
    explicit InstallGate(std::string stage) : stage_(std::move(stage)) {
        // The callback captures this gate, so the gate must outlive any installation that may
        // still call it. Stages other than the chosen one pass without waiting.
        plugin::set_install_checkpoint([this](std::string_view stage) {
            if (stage != stage_) return;
            std::unique_lock<std::mutex> lock(m_);
            reached_ = true;
            cv_.notify_all();
            // Waiting gives up the mutex, which lets wait_reached and release take it. Once
            // released_ is set the predicate stays true, so a later installation passes straight
            // through.
            cv_.wait(lock, [this] { return released_; });
        });
    }
    // Release comes first, because clearing the checkpoint does not wake a thread already waiting
    // inside the callback.
    ~InstallGate() {
        release();
        plugin::set_install_checkpoint(nullptr);
    }
    bool wait_reached() {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate also covers a stage reached before this call. The result is false when 60
        // seconds pass without it.
        return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return reached_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::string stage_;
    std::mutex m_;
    std::condition_variable cv_;
    // Both flags are read and written under m_ and never go back to false, so a gate holds only
    // once and each case builds a new one.
    bool reached_ = false, released_ = false;
};

// Packages that cost far more to unpack than their size says are refused, and while a
// download is being unpacked or copied the database answers other commands.
TEST_F(MarketTest, BombsAreRefusedAndOtherCommandsAnswerWhileAPackageIsUnpacked) {
    point_at_fakes();
    register_plugin_commands(*h.dispatcher, *h.services);
    register_records_commands(*h.dispatcher, *h.services);
    ZipBuilder many = package(manifest("many", "1"));
    // These 100,000 empty files plus manifest.json and config.json make the 100,002 entries named
    // in the expected message.
    for (int i = 0; i < 100000; ++i) many.file("assets/" + std::to_string(i), "");
    std::string deep_name;
    for (int i = 0; i < 2100; ++i) deep_name += "d/";
    ZipBuilder deep = package(manifest("deep", "1")).file(deep_name + "x.txt", "x");
    struct Case {
        const char* what;
        const ZipBuilder* zip;
        const char* stage;
        std::string error;  // a prefix; empty when the install succeeds
    };
    const Case cases[] = {
        {"more than 100,000 entries", &many, "expand", "解压失败：条目数 100002 超过 100000 个上限"},
        {"folders 2,100 deep", &deep, "expand", "解压失败：条目文件夹层级超过 64 层："},
        {"a good package, held while copied", nullptr, "copy", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a zip nothing is scripted, and the fake serves its own region-summary package.
        // With one, the scripted body is sent instead, though the request names the same id.
        if (c.zip) {
            fs::path file = h.dir.root() / "bomb.zip";
            c.zip->write(file);
            fakes::ScriptedReply r;
            r.status = 200;
            r.body = slurp(file);
            r.content_type = "application/zip";
            fakes.server().script("/plugin/download", r);
        }
        // Set up before the download starts, so the stage cannot be passed unseen.
        InstallGate gate(c.stage);
        auto download = std::async(std::launch::async, [&] {
            return h.call("plugin_download_market", {{"id", "region-summary"}, {"ver", "1.0.0"}});
        });
        ASSERT_TRUE(gate.wait_reached());
        // The installation is held at its stage; a database command still answers.
        auto other = std::async(std::launch::async, [&] { return h.call("plan_get_all"); });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the database was held";
        EXPECT_EQ(other.get().value()["ok"], true);
        // The download must still be unfinished here; otherwise the answer above would not show
        // that the database is free during an installation.
        EXPECT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still running
        // Must come before get(), which would otherwise wait forever for a held installation.
        gate.release();
        json reply = download.get().value();
        if (c.error.empty()) {
            EXPECT_EQ(reply["ok"], true) << reply;
        } else {
            EXPECT_EQ(reply["ok"], false);
            EXPECT_EQ(reply.value("error", "").rfind(c.error, 0), 0u) << reply;
        }
        EXPECT_TRUE(no_download_files());
    }
}

}  // namespace
}  // namespace quorin::test
