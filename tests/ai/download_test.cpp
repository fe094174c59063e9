// Downloading the AI package from a mirror (quorin-fakes on 127.0.0.1): the digest is
// required and checked, the zip is expanded by the shared extractor, the manifest is
// found at any depth, and a failure keeps the installed package.
#include <gtest/gtest.h>
#include <zip.h>

#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <random>

#include "ai/install.hpp"
#include "ai_fixture.hpp"
#include "core/app.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "fakes/fakes.hpp"
#include "platform/child_process.hpp"
#include "platform/http_client.hpp"
#include "support/commands.hpp"

namespace quorin::ai::test {
namespace {

// A zip holding `files` (name -> content).
std::string make_zip(const std::map<std::string, std::string>& files) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &error);
    for (const auto& [name, content] : files) {
        auto* data = zip_source_buffer(z, content.data(), content.size(), 0);
        zip_file_add(z, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    }
    zip_close(z);
    zip_source_open(src);
    zip_source_seek(src, 0, SEEK_END);
    auto size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    std::string out(static_cast<std::size_t>(size), '\0');
    zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

std::string sha256_of(const std::string& bytes) {
    core::Digest sha(core::Digest::Kind::sha256);
    sha.update(bytes);
    return sha.finish_hex();
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(fakes.start(), 0);
        fs::create_directories(core::data_dir());
    }
    // Puts `bytes` on the mirror and points the market entry at it.
    void publish(const std::string& bytes, const std::optional<std::string>& digest, int status = 200,
                 const std::string& how = "") {
        platform::HttpRequest put;
        put.method = "POST";
        put.url = fakes.base_url() + "/__fake/ai-mirror/files/pkg.zip?status=" + std::to_string(status) + how;
        put.headers = {{"Content-Type", "application/zip"}};  // a form body would be capped at 8 kB
        put.body = bytes;
        ASSERT_EQ(http.send(put).status, 200);
        mirror.emplace("AI_PLUGIN_MIRROR", fakes.base_url() + "/ai-mirror/pkg.zip");
        sha.emplace("AI_PLUGIN_SHA256", digest.value_or(sha256_of(bytes)));
    }
    std::vector<std::string> plugins_entries() {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(ai_plugins_root(), ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    quorin::test::TempDataDir dir;
    quorin::fakes::Fakes fakes;
    platform::CurlHttpClient http;
    std::optional<ScopedEnv> mirror, sha;
};

const std::string kPackageManifest = R"({"id":"ai-analysis","version":"2.0.0","models":["tiny.gguf"]})";

TEST_F(DownloadTest, InstallsAVerifiedPackageWhateverTheLetterCaseOfTheDigest) {
    const auto zip = make_zip({{"manifest.json", kPackageManifest}, {"models/tiny.gguf", "GGUF"}});
    std::string upper = sha256_of(zip);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& digest : {sha256_of(zip), upper}) {
        publish(zip, digest);
        auto r = ai_download_plugin(http);
        EXPECT_EQ(r, json({{"ok", true}, {"manifest", json::parse(kPackageManifest)}})) << digest;
        EXPECT_EQ(read_all(ai_plugin_dir() / "models/tiny.gguf"), "GGUF");
        EXPECT_EQ(plugins_entries(), std::vector<std::string>{"ai-analysis"});
    }
}

TEST_F(DownloadTest, AManifestAtDepthMakesItsFolderThePackage) {
    publish(make_zip({{"release/readme.txt", "hi"},
                      {"release/pkg/manifest.json", kPackageManifest},
                      {"release/pkg/models/tiny.gguf", "GGUF"}}),
            std::nullopt);
    ASSERT_TRUE(ai_download_plugin(http)["ok"]);
    EXPECT_TRUE(fs::exists(ai_plugin_dir() / "manifest.json"));
    EXPECT_TRUE(fs::exists(ai_plugin_dir() / "models/tiny.gguf"));
    EXPECT_FALSE(fs::exists(ai_plugin_dir() / "readme.txt"));
}

TEST_F(DownloadTest, FailuresKeepTheInstalledPackageAndLeaveNoTemporaryFolders) {
    write_package(ai_plugin_dir(), kGoodManifest);
    const auto good = make_zip({{"manifest.json", kPackageManifest}, {"models/tiny.gguf", "GGUF"}});
    struct Case {
        std::string bytes;
        std::optional<std::string> digest;  // nullopt: the right one
        int status;
        std::string error;  // the start of the error
    };
    const std::string dl = "插件下载失败：", inst = "插件下载失败：插件安装失败：";
    const Case cases[] = {
        {good, std::string(64, '0'), 200, dl + "下载文件完整性校验失败（SHA256 不匹配）"},
        {good, sha256_of(good) + " ", 200, dl + "下载文件完整性校验失败（SHA256 不匹配）"},
        {good, std::nullopt, 404, dl + "下载失败：HTTP 404 Not Found"},
        {good, std::nullopt, 599, dl + "下载失败：HTTP 599 <unknown status code>"},
        {"this is not a zip", std::nullopt, 200, inst + "解压失败："},
        {make_zip({{"models/tiny.gguf", "GGUF"}}), std::nullopt, 200,
         inst + "读取清单失败：No such file or directory (os error 2)"},
        {make_zip({{"manifest.json", "{oops"}}), std::nullopt, 200, inst + "清单解析失败：[json.exception.parse_error"},
        {make_zip({{"manifest.json", R"({"id":"ai-Analysis","version":"1","models":["a"]})"}}), std::nullopt, 200,
         inst + "插件清单无效：id 不匹配"},
        {make_zip({{"manifest.json", R"({"id":1,"version":"1","models":["a"]})"}}), std::nullopt, 200,
         inst + "插件清单无效：id 不匹配"},
        {make_zip({{"manifest.json", R"({"id":"ai-analysis","version":"1","models":[]})"}}), std::nullopt, 200,
         inst + "插件清单无效：缺少模型声明"},
        {make_zip({{"../escape/manifest.json", kPackageManifest}}), std::nullopt, 200, inst + "解压失败："},
    };
    for (const auto& c : cases) {
        publish(c.bytes, c.digest, c.status);
        auto r = ai_download_plugin(http);
        EXPECT_FALSE(r["ok"]) << r;
        EXPECT_EQ(r.value("error", "").rfind(c.error, 0), 0u) << r;
        EXPECT_EQ(read_all(ai_plugin_dir() / "manifest.json"), kGoodManifest) << r;
        EXPECT_EQ(plugins_entries(), std::vector<std::string>{"ai-analysis"}) << r;
    }
    EXPECT_FALSE(fs::exists(dir.root() / "escape"));
}

// Bytes that do not compress, so a zip holding them is as large as they are.
std::string noise(std::size_t n) {
    std::mt19937 gen(57);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// The guards replaced for one test and put back after it.
struct GuardsFor {
    explicit GuardsFor(DownloadGuards g) { set_download_guards(std::move(g)); }
    ~GuardsFor() { set_download_guards({}); }
};

// A mirror that sends more than it announces or never says how much, a wrong digest, and
// a disk without room for the package twice: each is told why, the bytes written are
// removed, and the installed package stays as it was.
TEST_F(DownloadTest, SizeAndSpaceBoundsStopTheDownloadAndRemoveWhatItWrote) {
    write_package(ai_plugin_dir(), kGoodManifest);
    const auto zip = make_zip({{"manifest.json", kPackageManifest}, {"models/tiny.gguf", noise(3 << 20)}});
    const std::uint64_t size = zip.size();
    std::vector<fs::path> asked;  // where the free space was asked for
    std::optional<std::uint64_t> free_bytes;
    // A disk of 1 MiB keeps 5% of it free: the bounds of this test come first.
    GuardsFor guards({.unannounced_max_bytes = 1 << 20,
                      .free_space = [&](const fs::path& p) {
                          asked.push_back(p);
                          return free_bytes;
                      },
                      .disk_bytes = 1 << 20});
    struct Case {
        const char* what;
        std::string how;  // how the mirror sends it
        std::optional<std::string> digest;
        std::optional<std::uint64_t> free;
        std::string error;  // empty: installed
    };
    const std::string dl = "插件下载失败：";
    const std::string mb = std::to_string((size + (1 << 20) - 1) >> 20) + " MB";
    const Case cases[] = {
        {"announces 1000 bytes, sends 3 MB", "&announce=1000", std::nullopt, std::nullopt,
         dl + "下载源发送的内容超过其声明的大小（1000 字节），已停止下载"},
        {"announces nothing, sends past the cap", "&chunked=1", std::nullopt, std::nullopt,
         dl + "下载内容超过 1 MB 仍未结束，已停止下载"},
        {"announces its size, wrong digest", "", std::string(64, 'a'), std::nullopt,
         dl + "下载文件完整性校验失败（SHA256 不匹配）"},
        {"a byte short of room for package and unpacked copy", "", std::nullopt, 2 * size - 1,
         dl + "数据文件夹所在磁盘空间不足：安装包 " + mb + "，下载并解压需要 " +
             std::to_string((2 * size + (1 << 20) - 1) >> 20) + " MB，可用 " +
             std::to_string((2 * size - 1 + (1 << 20) - 1) >> 20) + " MB，请清理磁盘后重试"},
        {"room enough for both", "", std::nullopt, 2 * size, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        free_bytes = c.free;
        asked.clear();
        publish(zip, c.digest, 200, c.how);
        auto r = ai_download_plugin(http);
        if (c.error.empty()) {
            EXPECT_EQ(r, json({{"ok", true}, {"manifest", json::parse(kPackageManifest)}}));
            EXPECT_EQ(read_all(ai_plugin_dir() / "manifest.json"), kPackageManifest);
        } else {
            EXPECT_EQ(r, json({{"ok", false}, {"error", c.error}}));
            EXPECT_EQ(read_all(ai_plugin_dir() / "manifest.json"), kGoodManifest);
        }
        EXPECT_EQ(plugins_entries(), std::vector<std::string>{"ai-analysis"});
        // Free space is asked of the data folder's disk.
        if (c.how.empty()) {
            ASSERT_GE(asked.size(), 1u);
            EXPECT_EQ(asked[0].parent_path(), ai_plugins_root());
        }
    }
}

// A disk that fills as the package is written: a download with or without an announced
// size, and an unpack larger than the room left, stop before less than the reserve (5%
// of this 1 GiB disk) would stay free, say so, and leave nothing behind.
TEST_F(DownloadTest, DownloadsAndUnpacksLeaveTheDisksReserveFree) {
    write_package(ai_plugin_dir(), kGoodManifest);
    const std::uint64_t keep = (std::uint64_t(1) << 30) / 20;
    std::uint64_t start_free = 0;
    // The disk as the data folder sees it: what was free, less all the plugins folder holds.
    GuardsFor guards({.free_space =
                          [&](const fs::path&) {
                              std::uint64_t used = 0;
                              std::error_code ec;
                              for (fs::recursive_directory_iterator it(ai_plugins_root(), ec), end; !ec && it != end;
                                   it.increment(ec))
                                  if (it->is_regular_file(ec)) used += it->file_size(ec);
                              return std::optional<std::uint64_t>(start_free > used ? start_free - used : 0);
                          },
                      .disk_bytes = std::uint64_t(1) << 30});
    const auto large = make_zip({{"manifest.json", kPackageManifest}, {"models/tiny.gguf", noise(6 << 20)}});
    const auto inflating = make_zip({{"manifest.json", kPackageManifest}, {"models/tiny.gguf", std::string(8 << 20, '\0')}});
    const std::string dl = "插件下载失败：数据文件夹所在磁盘空间不足：";
    struct Case {
        const char* what;
        std::string zip, how;
        std::uint64_t room;  // free beyond the reserve before the download
        std::string error;   // its start
    } cases[] = {
        {"6 MB sent without a size into 3 MB of room", large, "&chunked=1", 3 << 20, dl + "已下载 "},
        {"6 MB announced into 3 MB of room", large, "", 3 << 20, dl + "已下载 "},
        {"a small package unpacking to 8 MB in 4 MB of room", inflating, "", 4 << 20, dl + "解压后可用空间将少于 52 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_free = keep + c.room + (std::uint64_t(1) << 20);  // the installed package's share
        publish(c.zip, std::nullopt, 200, c.how);
        auto r = ai_download_plugin(http);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r.value("error", "").rfind(c.error, 0), 0u) << r;
        EXPECT_EQ(read_all(ai_plugin_dir() / "manifest.json"), kGoodManifest);
        EXPECT_EQ(plugins_entries(), std::vector<std::string>{"ai-analysis"});
    }
    // With room, the same package installs.
    start_free = keep + (std::uint64_t(40) << 20);
    publish(inflating, std::nullopt, 200, "");
    EXPECT_EQ(ai_download_plugin(http)["ok"], true);
}

// A mirror that goes quiet part-way and a disk that refuses the write: each is said by a
// Chinese sentence with the client's or the system's words after it, and nothing is left.
TEST_F(DownloadTest, AStalledMirrorAndARefusedWriteAreSaidInChinese) {
    write_package(ai_plugin_dir(), kGoodManifest);
    GuardsFor guards({.low_speed_seconds = 1});
    const auto zip = make_zip({{"manifest.json", kPackageManifest}, {"models/tiny.gguf", noise(1 << 20)}});
    rlimit file_size{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &file_size), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    struct Case {
        const char* what;
        std::string how;
        rlim_t max_file;  // 0: unlimited
        std::string error, words;  // the start of the error, and the words that follow it
    } cases[] = {
        {"the mirror holds the rest after 64 kB", "&holdAt=65536", 0,
         "插件下载失败：下载源长时间几乎没有传来数据，已停止等待：", "Operation too slow"},
        {"files may grow to 64 kB only", "", 64 << 10, "插件下载失败：写入安装包失败：", "File too large (os error 27)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish(zip, std::nullopt, 200, c.how);
        rlimit small = file_size;
        if (c.max_file) small.rlim_cur = c.max_file;
        ::setrlimit(RLIMIT_FSIZE, &small);
        auto r = ai_download_plugin(http);
        ::setrlimit(RLIMIT_FSIZE, &file_size);
        const std::string error = r.value("error", "");
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(error.rfind(c.error + c.words, 0), 0u) << error;
        EXPECT_EQ(read_all(ai_plugin_dir() / "manifest.json"), kGoodManifest);
        EXPECT_EQ(plugins_entries(), std::vector<std::string>{"ai-analysis"});
    }
}

// A download, install or update killed (SIGKILL, in a forked copy of this process) at
// each of its steps, then the next start: every temporary folder is gone and the package
// is whole, the old one when the kill came before the new one was in place.
TEST(DownloadKilled, TheNextStartLeavesNoLeftoversAndAWholePackage) {
    quorin::test::CoreHarness h;
    core::SetupHooks setup;
    h.services->provide(setup);
    quorin::register_ai_commands(*h.dispatcher, *h.services);
    quorin::fakes::Fakes fakes;
    ASSERT_GT(fakes.start(), 0);
    platform::CurlHttpClient http;
    const auto zip = make_zip({{"manifest.json", kPackageManifest}, {"models/tiny.gguf", noise(1 << 20)}});
    platform::HttpRequest put;
    put.method = "POST";
    put.url = fakes.base_url() + "/__fake/ai-mirror/files/pkg.zip";
    put.headers = {{"Content-Type", "application/zip"}};
    put.body = zip;
    ASSERT_EQ(http.send(put).status, 200);
    ScopedEnv mirror("AI_PLUGIN_MIRROR", fakes.base_url() + "/ai-mirror/pkg.zip");
    ScopedEnv sha("AI_PLUGIN_SHA256", sha256_of(zip));
    auto entries = [] {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(ai_plugins_root(), ec)) {
            std::string name = e.path().filename().string();
            if (name.starts_with(".")) name.erase(name.find_last_of('-') + 1);  // the time stamp cut off
            out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    using Names = std::vector<std::string>;
    struct Case {
        const char* stage;
        bool update;          // over an installed package
        Names left;           // in plugins/ after the kill (stamps cut off)
        const char* version;  // installed after the next start; nullptr: none
    };
    const Case cases[] = {
        {"downloading", false, {".download-tmp-"}, nullptr},
        {"downloading", true, {".download-tmp-", "ai-analysis"}, "1.2.0"},
        {"downloaded", true, {".download-tmp-", "ai-analysis"}, "1.2.0"},
        {"unpacked", false, {".download-tmp-", ".install-tmp-"}, nullptr},
        {"unpacked", true, {".download-tmp-", ".install-tmp-", "ai-analysis"}, "1.2.0"},
        {"moved-aside", true, {".download-tmp-", ".install-tmp-", ".old-"}, "1.2.0"},
        {"swapped", true, {".download-tmp-", ".install-tmp-", ".old-", "ai-analysis"}, "2.0.0"},
        {"swapped", false, {".download-tmp-", ".install-tmp-", "ai-analysis"}, "2.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + (c.update ? ", update" : ", first install"));
        auto prepare = [&] {
            fs::remove_all(ai_plugins_root());
            if (c.update) write_package(ai_plugin_dir(), kGoodManifest);
        };
        platform::ForkRequest killed;
        killed.work = [&](int) {
            set_ai_install_checkpoint([&](std::string_view stage) {
                if (stage == c.stage) ::raise(SIGKILL);
            });
            ai_download_plugin(http);
            return 0;
        };
        // A copy of a process with threads can hang: under the sanitizers (whose allocator
        // this compiler's runtime does not make safe across a fork) a lock another thread
        // held at the fork is never released in the copy. Such a copy may stop anywhere,
        // before or after it wrote something, so the case is run again from the start.
        platform::ChildResult r;
        for (int attempt = 0; attempt < 4 && (attempt == 0 || r.timed_out); ++attempt) {
            prepare();
            r = platform::run_forked(killed);
        }
        ASSERT_FALSE(r.timed_out) << "the copy never reached " << c.stage;
        ASSERT_EQ(r.signal, SIGKILL) << "the download ended before " << c.stage;
        EXPECT_EQ(entries(), c.left);

        setup.run_all();  // what the next start runs before any command
        EXPECT_EQ(entries(), c.version ? Names{"ai-analysis"} : Names{});
        auto manifest = read_ai_manifest();
        EXPECT_EQ(manifest ? manifest->value("version", "") : "", c.version ? c.version : "");
        if (c.version && std::string(c.version) == "2.0.0") {
            EXPECT_EQ(fs::file_size(ai_plugin_dir() / "models/tiny.gguf"), 1u << 20);
        }
        EXPECT_EQ(h.value("ai_status")["ok"], true);
    }
}

TEST_F(DownloadTest, RefusesBeforeTouchingDiskWithoutMirrorDigestOrHttps) {
    struct Case {
        std::string mirror, digest, error;
    };
    const Case cases[] = {
        {"", "ab", "插件下载源未配置（AI_PLUGIN_MIRROR），可改用本地目录安装"},
        {fakes.base_url() + "/ai-mirror/pkg.zip", "", "未配置插件校验值"},
        {"http://example.com/pkg.zip", std::string(64, 'a'), "插件下载源必须使用 https 地址"},
        {"file:///etc/passwd", std::string(64, 'a'), "插件下载源必须使用 https 地址"},
    };
    for (const auto& c : cases) {
        ScopedEnv m("AI_PLUGIN_MIRROR", c.mirror), s("AI_PLUGIN_SHA256", c.digest);
        EXPECT_EQ(ai_download_plugin(http), json({{"ok", false}, {"error", c.error}}));
        EXPECT_FALSE(fs::exists(ai_plugins_root()));
    }
}

// Through the dispatcher as the page calls it, from a mirror that holds the second half
// of the package until the test lets it go: the download runs off the main executor, so
// every other command answers meanwhile, and a second download and a removal are
// refused at once instead of racing it.
TEST(DownloadCommand, OtherCommandsAnswerWhileItRunsAndASecondDownloadIsRefusedAtOnce) {
    using namespace std::chrono_literals;
    quorin::test::CoreHarness h;
    quorin::register_ai_commands(*h.dispatcher, *h.services);
    quorin::register_records_commands(*h.dispatcher, *h.services);
    quorin::register_update_commands(*h.dispatcher, *h.services);
    quorin::fakes::Fakes fakes;
    ASSERT_GT(fakes.start(), 0);
    platform::CurlHttpClient http;
    const auto zip = make_zip({{"manifest.json", kPackageManifest}, {"models/tiny.gguf", std::string(300000, 'g')}});
    platform::HttpRequest put;
    put.method = "POST";
    put.url = fakes.base_url() + "/__fake/ai-mirror/files/pkg.zip?holdAt=" + std::to_string(zip.size() / 2);
    put.body = zip;
    ASSERT_EQ(http.send(put).status, 200);
    ScopedEnv mirror("AI_PLUGIN_MIRROR", fakes.base_url() + "/ai-mirror/pkg.zip");
    ScopedEnv sha("AI_PLUGIN_SHA256", sha256_of(zip));
    auto release = [&] {
        platform::HttpRequest r;
        r.method = "POST";
        r.url = fakes.base_url() + "/__fake/ai-mirror/release";
        return http.send(r).status;
    };
    auto held = [&] {
        platform::HttpRequest r;
        r.url = fakes.base_url() + "/__fake/ai-mirror/held";
        return http.send(r).body == R"({"held":1})";
    };

    auto download = start_call(*h.dispatcher, "ai_download_plugin", json::object());
    ASSERT_TRUE(quorin::test::wait_until([&] { return held() || download.answered_within(0ms); }));
    ASSERT_FALSE(download.answered_within(0ms)) << download.answer.get().text;

    const json busy = {{"ok", false}, {"error", "AI 插件正在下载，请稍候"}};
    EXPECT_EQ(h.value("ai_download_plugin"), busy);
    EXPECT_EQ(h.value("ai_uninstall_plugin"), busy);
    EXPECT_EQ(h.value("update_state")["ok"], true);
    EXPECT_EQ(h.value("db_get_all")["ok"], true);
    EXPECT_EQ(h.value("ai_status")["ok"], true);
    EXPECT_TRUE(held()) << "the download moved on before the checks: they prove nothing";
    EXPECT_FALSE(download.answered_within(0ms));

    ASSERT_EQ(release(), 200);
    ASSERT_TRUE(download.answered_within(300s));
    EXPECT_EQ(download.answer.get().value(), json({{"ok", true}, {"manifest", json::parse(kPackageManifest)}}));
    // The slot is free again once the download has answered.
    EXPECT_EQ(h.value("ai_uninstall_plugin"), json({{"ok", true}}));
    EXPECT_EQ(h.value("ai_uninstall_plugin"), json({{"ok", false}, {"error", "卸载失败：AI 分析插件未安装"}}));
}

}  // namespace
}  // namespace quorin::ai::test
