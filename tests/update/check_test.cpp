// The update check against the fake program server: the state and the events of each
// outcome, faults of the feed, of the download and of the disk, one download for two
// checks at once, and the background loop on a clock that does not wait.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "fakes/server_api.hpp"
#include "update/check.hpp"
#include "update/digest.hpp"
#include "update/feed.hpp"
#include "update_fixture.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

// An installer matches its feed only digest-whole: one that differs in any byte, the last
// included, is refused.
TEST(InstallerDigest, EveryByteIsCompared) {
    // The digest is handled here as its 64 raw bytes, not as hex text; base64 is applied only to
    // the expected side, which is the form a feed carries.
    core::Digest d(core::Digest::Kind::sha512);
    d.update("installer");
    const std::string digest = d.finish();
    ASSERT_EQ(digest.size(), 64u);
    EXPECT_TRUE(update::digest_matches(digest, core::base64_encode(digest)));
    // First and last byte of each 32-byte half: a comparison that stopped after 32 bytes would
    // pass at 0 and 31 but wrongly accept the changes at 32 and 63.
    for (std::size_t at : {std::size_t(0), std::size_t(31), std::size_t(32), std::size_t(63)}) {
        std::string other = digest;
        // Flipping the lowest bit guarantees a different byte whatever the digest holds there, so
        // exactly one byte differs in each round.
        other[at] = char(other[at] ^ 1);
        EXPECT_FALSE(update::digest_matches(digest, core::base64_encode(other))) << at;
    }
    // A correct but shortened digest must fail too: its 32 bytes all agree with the start of the
    // real one, so the length has to count as well.
    EXPECT_FALSE(update::digest_matches(digest, core::base64_encode(digest.substr(0, 32))));
}

// Has to be newer than the 0.2.28 the program reports as its own in these tests. The same version
// is spelled out in kInstallerPath and in installer(), so the three change together.
const std::string kNew = "0.2.29";
const std::string kInstallerPath = "/downloads/varen-workbench-Setup-0.2.29.AppImage";

// Deterministic filler whose 256-byte blocks differ, so lost, repeated or shifted blocks show up
// in a comparison. i * 7 alone would repeat every 256 bytes; i / 251 adds a slow drift: byte 0 is
// 0, while byte 256 is (1792 + 1) & 0xff = 1.
std::string bytes_of(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xff);
    return s;
}

// Fixture for one check at a time: release() sets what the fake feed offers, check() marks the
// event count and runs the command, and events() and sequence() then look only at what was emitted
// after that mark.
struct UpdateCheck : test::UpdateWithFakes {
    size_t seen = 0;  // events before the current check

    // Replaces the offered release as a whole. An empty fault gives a well-behaved server; the
    // size matters to tests that set it against a file size limit or a download limit.
    void release(const std::string& version, const std::string& fault = "", size_t size = 100 * 1024) {
        fakes::UpdateRelease r;
        r.version = version;
        r.fault = fault;
        r.installer = bytes_of(size);
        fakes.update_feed().set(r);
    }
    json check() {
        // The mark has to be taken before the command runs, or the "checking" event would be
        // missed. A test that starts a check by another route must set `seen` itself.
        seen = h.shell.events().size();
        // value() fails the test on a rejected call, so a failed update is expected to resolve
        // with "ok": false rather than reject.
        return h.value("update_check");
    }
    // The payloads of this check's events.
    std::vector<json> events() const {
        std::vector<json> out;
        // A copy of the sink's whole list, taken once so that the size and the elements belong to
        // the same moment.
        auto all = h.shell.events();
        for (size_t i = seen; i < all.size(); ++i) {
            EXPECT_EQ(all[i].name, "update-event");
            out.push_back(all[i].payload);
        }
        return out;
    }
    // The event types in order, a run of "progress" written once as "progress*".
    std::string sequence() const {
        std::string out;
        std::string last;
        for (const auto& e : events()) {
            std::string t = e.value("type", "");
            // Only neighbours are merged: how many progress events a download yields is not fixed,
            // but a second run after some other event would still be written out and break the
            // expected sequence.
            if (t == "progress" && last == "progress") continue;
            out += (out.empty() ? "" : " ") + t + (t == "progress" ? "*" : "");
            last = t;
        }
        return out;
    }
    size_t requests_to(const std::string& path) { return fakes.update_feed().requests_to(path); }
    // The file name equals the last part of kInstallerPath; the folder is where the program itself
    // is expected to put the download.
    fs::path installer() const { return h.dir.data() / "updates" / "varen-workbench-Setup-0.2.29.AppImage"; }
    std::string file(const fs::path& p) const {
        std::string s;
        core::read_file(p, s);
        return s;
    }
};

}  // namespace

TEST_F(UpdateCheck, UpToDateByDefault) {
    EXPECT_EQ(core::to_json_text(check()), R"({"current":"0.2.28","ok":true,"upToDate":true})");
    EXPECT_EQ(core::to_json_text(events()), R"([{"type":"checking"},{"type":"none","version":"0.2.28"}])");
    EXPECT_EQ(core::to_json_text(state()), R"({"dir":"","error":"","percent":0,"state":"idle","version":"0.2.28"})");
    EXPECT_EQ(requests_to("/downloads/app-latest.yml"), 1u);
    // The folder must not even be created when there is nothing to download.
    EXPECT_FALSE(fs::exists(h.dir.data() / "updates"));
}

TEST_F(UpdateCheck, ANewerVersionIsDownloadedWithProgressVerifiedAndThenReady) {
    release(kNew, "", 200 * 1024);
    fs::create_directories(installer().parent_path());
    // A partial file from an earlier run is planted under the ".part" name; the checks below
    // require that its text does not end up in the installer and that the file is gone afterwards.
    std::ofstream(installer().string() + ".part") << "left over";

    json reply = check();
    // The path is pasted into the JSON text unescaped, which works as long as the temporary
    // folder's name holds no quote, backslash or control character.
    EXPECT_EQ(core::to_json_text(reply), R"({"ok":true,"path":")" + installer().string() +
                                              R"(","ready":true,"version":"0.2.29"})");
    EXPECT_EQ(sequence(), "checking downloading progress* ready");
    auto ev = events();
    EXPECT_EQ(core::to_json_text(ev[1]), R"({"percent":0,"type":"downloading","version":"0.2.29"})");
    EXPECT_EQ(core::to_json_text(ev.back()), R"({"type":"ready","version":"0.2.29"})");
    std::int64_t last = 0;
    // Starts after "checking" and "downloading" and stops before the closing "ready", so just the
    // progress events are looked at. Equal percentages in a row are fine, a drop is not, and the
    // last one must be 100.
    for (size_t i = 2; i + 1 < ev.size(); ++i) {
        EXPECT_GE(ev[i]["percent"].get<std::int64_t>(), last);
        last = ev[i]["percent"].get<std::int64_t>();
        EXPECT_EQ(ev[i]["version"], kNew);
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(file(installer()), bytes_of(200 * 1024));
    // Exactly 0600: the mask keeps the nine permission bits, so a group, other or execute bit
    // would fail the comparison.
    EXPECT_EQ(fs::status(installer()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(installer().string() + ".part"));
    EXPECT_EQ(core::to_json_text(state()), R"({"dir":"","error":"","percent":100,"state":"ready","version":"0.2.29"})");

    // Ready: later checks neither ask nor tell.
    EXPECT_EQ(core::to_json_text(check()), R"({"ok":true,"skipped":true})");
    EXPECT_TRUE(events().empty());
    // Still the one request of the first check, which shows that the skipped one did not contact
    // the feed.
    EXPECT_EQ(requests_to("/downloads/app-latest.yml"), 1u);
}

TEST_F(UpdateCheck, WithoutADeclaredLengthProgressStaysAtZeroUntilReady) {
    // With "chunked" the body comes without a length, so there is no total to work a percentage
    // from; the state jumps from 0 to 100 when the installer is ready.
    release(kNew, "chunked", 100 * 1024);
    EXPECT_EQ(check()["ready"], true);
    EXPECT_EQ(sequence(), "checking downloading progress* ready");
    for (const auto& e : events()) {
        if (e["type"] == "progress") {
            EXPECT_EQ(e["percent"], 0);
        }
    }
    EXPECT_EQ(state()["percent"], 100);
    EXPECT_EQ(file(installer()), bytes_of(100 * 1024));
}

TEST_F(UpdateCheck, FeedFaultsEndIdleWithACheckErrorAndFetchNoInstaller) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* reply;
        const char* message;  // of the check-error event; "" for a "none" event
        // Empty for the HTTP status failures, which are reported in the reply and the event but
        // not kept in the state; a feed that arrived with unusable content does leave its error
        // there.
        const char* state_error;
    };
    // A well-formed digest, so that the cases with a bad version are refused for the version and
    // not for a missing digest.
    std::string digest = fakes::fake_sha512_base64("x");
    const Case cases[] = {
        {"500", 500, "oops", R"({"error":"HTTP 500 Internal Server Error","ok":false})",
         "更新服务器响应异常：HTTP 500 Internal Server Error", ""},
        {"missing", 404, "", R"({"error":"HTTP 404 Not Found","ok":false})", "更新服务器响应异常：HTTP 404 Not Found", ""},
        {"no version line", 200, "<html>maintenance</html>", R"({"current":"0.2.28","ok":true,"upToDate":true})", "",
         ""},
        {"path in version", 200, "version: ../1.0\nsha512: " + digest,
         R"({"error":"更新信息中的版本号无效","ok":false})", "更新服务器响应异常：更新信息中的版本号无效",
         "更新信息中的版本号无效"},
        {"command in version", 200, "version: 1.0;rm\nsha512: " + digest,
         R"({"error":"更新信息中的版本号无效","ok":false})", "更新服务器响应异常：更新信息中的版本号无效",
         "更新信息中的版本号无效"},
        {"no digest", 200, "version: 0.2.29\npath: x\n",
         R"({"error":"更新信息缺少安装包校验值（sha512）","ok":false})",
         "更新服务器响应异常：更新信息缺少安装包校验值（sha512）", "更新信息缺少安装包校验值（sha512）"},
        {"digest not base64", 200, "version: 0.2.29\nsha512: 'not base64!'\n",
         R"({"error":"更新信息缺少安装包校验值（sha512）","ok":false})",
         "更新服务器响应异常：更新信息缺少安装包校验值（sha512）", "更新信息缺少安装包校验值（sha512）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The update state belongs to the process, not to the fixture, so without a reset an error
        // kept from one case could be read as the result of the next.
        update::update_state_reset_for_tests();
        fakes::ScriptedReply r;
        r.status = c.status;
        r.body = c.body;
        r.content_type = "text/yaml";
        // Scripted as a raw reply because release() describes a release, not an arbitrary status
        // or a malformed body.
        fakes.server().script("/downloads/app-latest.yml", r);
        json reply = check();
        EXPECT_EQ(core::to_json_text(reply), c.reply);
        auto ev = events();
        // Fatal on purpose: ev[0] and ev[1] are indexed right after.
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0]["type"], "checking");
        if (*c.message) {
            EXPECT_EQ(core::to_json_text(ev[1]), core::to_json_text(json{{"message", c.message}, {"type", "check-error"}}));
        } else {
            // The version is empty because this feed named none; an ordinary up-to-date answer
            // carries the version instead.
            EXPECT_EQ(core::to_json_text(ev[1]), R"({"type":"none","version":""})");
        }
        EXPECT_EQ(state()["state"], "idle");
        EXPECT_EQ(state()["error"], c.state_error);
    }
    // Compared after all cases: if the total equals the requests for the feed's path, no other
    // path, the installer's included, was asked for in any of them.
    EXPECT_EQ(fakes.update_feed().requests().size(), requests_to("/downloads/app-latest.yml"));
}

TEST_F(UpdateCheck, AnUnreachableServerIsACheckErrorWithTheClientText) {
    ::setenv("QUORIN_SERVER_URL", "http://127.0.0.1:1", 1);
    json reply = check();
    ASSERT_EQ(reply["ok"], false);
    // The wording comes from the HTTP client and is not pinned down; it is taken from the reply
    // and then required, unchanged, inside the event and in the state.
    std::string error = reply["error"];
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(core::to_json_text(events()[1]),
              core::to_json_text(json{{"message", "无法连接更新服务器（" + error + "）"}, {"type", "check-error"}}));
    EXPECT_EQ(state()["state"], "idle");
    EXPECT_EQ(state()["error"], error);
}

TEST_F(UpdateCheck, DownloadFaultsEndInDownloadErrorNeverReady) {
    struct Case {
        const char* name;
        const char* fault;  // of the fake release
        std::function<void(UpdateCheck&)> prepare;
        const char* message_prefix;  // of the "error" event
        // Whether something remains at the installer's final name. In the last case that is the
        // folder put there by the test itself, not a download.
        bool file_left;
    };
    const Case cases[] = {
        {"installer missing", "",
         [](UpdateCheck& t) {
             fakes::ScriptedReply r;
             r.status = 404;
             t.fakes.server().script(kInstallerPath, r);
         },
         "下载失败：HTTP 404 Not Found", false},
        {"body cut off", "cut", nullptr, "下载中断：", true},
        {"body larger than announced", "oversize", nullptr, "下载失败：安装包校验失败", false},
        {"wrong digest", "bad-digest", nullptr, "下载失败：安装包校验失败", false},
        {"disk refuses the write", "",
         [](UpdateCheck&) {
             // Files may grow to 64 KiB only, for the length of this check.
             ::signal(SIGXFSZ, SIG_IGN);
             // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG; by default the
             // signal would end the test process. The 300 KiB installer is sure to cross 64 KiB.
             rlimit small{};
             ::getrlimit(RLIMIT_FSIZE, &small);
             // Only the soft limit is lowered. The hard one stays as it was, so the old value can
             // be put back without privileges.
             small.rlim_cur = 64 * 1024;
             ::setrlimit(RLIMIT_FSIZE, &small);
         },
         "下载文件写入失败：File too large", true},
        {"file cannot be created", "",
         [](UpdateCheck& t) { fs::create_directories(t.installer()); }, "下载文件创建失败：Is a directory", true},
    };
    // Read before any case lowers it, and put back right after each check so that later cases and
    // the test's own file writes run unrestricted.
    rlimit file_size_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &file_size_limit), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update::update_state_reset_for_tests();
        // Also clears the folder or partial file an earlier case left at the installer's name,
        // which would otherwise decide file_left for this one.
        fs::remove_all(h.dir.data() / "updates");
        release(kNew, c.fault, 300 * 1024);
        if (c.prepare) c.prepare(*this);

        json reply = check();
        ::setrlimit(RLIMIT_FSIZE, &file_size_limit);
        EXPECT_EQ(reply["ok"], false);
        auto ev = events();
        ASSERT_GE(ev.size(), 3u);
        EXPECT_EQ(ev[1]["type"], "downloading");
        EXPECT_EQ(ev.back()["type"], "error");
        std::string message = ev.back()["message"];
        // rfind with position 0 can match only at the start, so this is a "starts with" test; what
        // follows the prefix may vary.
        EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << message;
        for (const auto& e : ev) EXPECT_NE(e["type"], "ready");
        json s = state();
        EXPECT_EQ(s["state"], "download-error");
        EXPECT_EQ(s["version"], kNew);
        // The reply's error is the state's error, and the event adds its lead-in to it.
        EXPECT_EQ(s["error"], reply["error"]);
        EXPECT_NE(message.find(reply["error"].get<std::string>()), std::string::npos);
        // It opens with a Chinese sentence of what failed, never with the client's or the system's words.
        EXPECT_GE(static_cast<unsigned char>(reply["error"].get<std::string>().at(0)), 0x80) << reply["error"];
        // symlink_status does not follow links, so even a dangling link left at this name would
        // count as something left.
        EXPECT_EQ(fs::exists(fs::symlink_status(installer())), c.file_left);
    }
    // A check after a failure starts over and replaces the partial file.
    update::update_state_reset_for_tests();
    fs::remove_all(h.dir.data() / "updates");
    release(kNew, "cut", 300 * 1024);
    check();
    EXPECT_EQ(state()["state"], "download-error");
    EXPECT_GT(state()["percent"].get<int>(), 0);  // the last progress stays
    // The partial download sits under the installer's final name, so the file's existence alone
    // does not mean it is complete; the state tells that.
    EXPECT_LT(fs::file_size(installer()), 300u * 1024);
    // No reset before this check: a "download-error" state must let a new check through, unlike
    // "ready" or "checking", which make it answer "skipped".
    release(kNew, "", 300 * 1024);
    EXPECT_EQ(check()["ready"], true);
    EXPECT_EQ(file(installer()), bytes_of(300 * 1024));
}

TEST_F(UpdateCheck, TwoChecksAtOnceFetchOneInstaller) {
    release(kNew, "", 200 * 1024);
    // The feed answers slowly, so the second check arrives while the first is "checking".
    fakes::ScriptedReply slow;
    // The text is built from the release just set, so the delayed feed still names the right
    // version and digest and the first check can go on to download.
    slow.body = fakes::fake_feed_text(fakes.update_feed().get());
    slow.content_type = "text/yaml";
    slow.delay_ms = 300;
    fakes.server().script("/downloads/app-latest.yml", slow);

    json first, second;
    std::thread a([&] { first = h.value("update_check"); });
    // Polls every 10 ms, well inside the 300 ms the feed holds its answer, so the second call
    // lands while the first is still waiting for the feed.
    test::wait_until([] { return update::update_state_snapshot().status == "checking"; });
    second = h.value("update_check");
    // `first` is written by the other thread and may be read only after this join.
    a.join();
    EXPECT_EQ(core::to_json_text(second), R"({"ok":true,"skipped":true})");
    EXPECT_EQ(first["ready"], true);
    EXPECT_EQ(requests_to("/downloads/app-latest.yml"), 1u);
    EXPECT_EQ(requests_to(kInstallerPath), 1u);
    EXPECT_EQ(file(installer()), bytes_of(200 * 1024));
}

namespace {
// Records each pause and what the fake server had seen by then; stops the loop after
// `limit` pauses. Nothing waits for real.
struct LoopClock final : core::Clock {
    // Must be set before the loop runs: sleep_ms calls it without a test, and an empty
    // std::function throws.
    std::function<size_t()> feed_requests;
    size_t limit = 4;
    mutable std::vector<std::pair<std::int64_t, size_t>> pauses;
    std::int64_t now_ms() const override { return 0; }
    bool sleep_ms(std::int64_t ms, const bool* = nullptr) const override {
        pauses.emplace_back(ms, feed_requests());
        // The size is taken after the new entry is added, so with limit 4 the first four pauses
        // return true and the fifth returns false: five entries are recorded.
        return pauses.size() <= limit;
    }
};
}  // namespace

TEST_F(UpdateCheck, TheLoopChecksAfterThreeSecondsThenEveryTenMinutesUntilReady) {
    struct Case {
        const char* name;
        std::string version;
        std::vector<std::pair<std::int64_t, size_t>> pauses;  // (ms, feed requests before it)
    };
    // The second number is the count of feed requests when a pause begins. Up to date, it grows by
    // one per round; once ready it stays at 1, because the loop keeps pausing but its checks no
    // longer ask the feed.
    const Case cases[] = {
        {"up to date", "0.2.28", {{3000, 0}, {600000, 1}, {600000, 2}, {600000, 3}, {600000, 4}}},
        {"ready stops the checks", kNew, {{3000, 0}, {600000, 1}, {600000, 1}, {600000, 1}, {600000, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update::update_state_reset_for_tests();
        // The fake server lives through both cases, so its count has to start from zero again for
        // the expected numbers to hold.
        fakes.update_feed().clear_requests();
        release(c.version);
        LoopClock clock;
        clock.feed_requests = [this] { return requests_to("/downloads/app-latest.yml"); };
        // Runs on the test's own thread and returns once the clock's sleep_ms answers false.
        update::update_loop(*h.app, clock);
        EXPECT_EQ(clock.pauses, c.pauses);
    }
    EXPECT_EQ(state()["state"], "ready");
}

TEST_F(UpdateCheck, ALinkAtTheInstallerNameIsRemovedNeverWrittenThrough) {
    fs::path outside = h.dir.root() / "outside.txt";
    std::ofstream(outside) << "not the program's to write";
    fs::create_directories(installer().parent_path());
    fs::create_symlink(outside, installer());
    release(kNew, "", 100 * 1024);
    EXPECT_EQ(check()["ready"], true);
    // Unchanged text here shows the download did not go through the link; the next two checks show
    // that a regular file took the link's place.
    EXPECT_EQ(file(outside), "not the program's to write");
    EXPECT_FALSE(fs::is_symlink(installer()));
    EXPECT_EQ(file(installer()), bytes_of(100 * 1024));
}

TEST_F(UpdateCheck, ALinkAtTheUpdatesFolderIsReplacedByARealFolder) {
    // The link points at a folder the program may write to but must not: the download
    // lands in a real updates folder inside the data folder instead.
    fs::path outside = h.dir.root() / "elsewhere";
    fs::create_directories(outside);
    // Creates the data folder but not "updates" itself, since the link is about to take that name.
    fs::create_directories(installer().parent_path().parent_path());
    fs::create_directory_symlink(outside, installer().parent_path());
    release(kNew, "", 100 * 1024);
    EXPECT_EQ(check()["ready"], true);
    // Empty means that neither the installer nor a temporary file passed through the link on the
    // way.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::is_symlink(installer().parent_path()));
    EXPECT_EQ(file(installer()), bytes_of(100 * 1024));
    EXPECT_EQ(state()["state"], "ready");
}

TEST_F(UpdateCheck, ADownloadStopsAtItsLimit) {
    struct Case {
        const char* what;
        const char* fault;
        const char* error;
    };
    // 300 KiB sent where at most 100 KiB may come.
    const Case cases[] = {
        {"declared length over the limit", "", "安装包超过 102400 字节上限"},
        {"no declared length", "chunked", "安装包超过 102400 字节上限"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        update::update_state_reset_for_tests();
        fs::remove_all(h.dir.data() / "updates");
        release(kNew, c.fault, 300 * 1024);
        update::CheckSettings settings;
        // 100 * 1024 is the 102400 quoted in the expected errors. The limit is a setting of the
        // function, so the test calls it directly instead of through the command.
        settings.installer_max_bytes = 100 * 1024;
        // Done by hand because check() is not used here; otherwise events() would also return
        // those of the previous case.
        seen = h.shell.events().size();
        json reply = update::check_and_download_update(*h.app, settings);
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"], c.error);
        EXPECT_EQ(state()["state"], "download-error");
        EXPECT_EQ(events().back()["message"], std::string("下载失败：") + c.error);
        // Going over the limit leaves nothing behind, unlike a download that was cut off or that
        // the disk refused, whose partial file stays.
        EXPECT_FALSE(fs::exists(fs::symlink_status(installer())));
    }
    // Past the length the server declared: the client stops there too (the fake declares
    // half of what it sends); those bytes are never taken for the installer.
    update::update_state_reset_for_tests();
    // Back to the command with its normal limit, under which a 300 KiB installer is accepted in
    // the retry after a cut download, so it is the wrong length and not the limit that fails this
    // one.
    release(kNew, "oversize", 300 * 1024);
    EXPECT_EQ(check()["ok"], false);
    EXPECT_EQ(state()["state"], "download-error");
    EXPECT_FALSE(fs::exists(installer()));
}
