// The nine app_ commands, called as the page calls them, with fake clipboard, dialogs
// and launcher and a real data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "desktop/app_commands.hpp"
#include "images.hpp"
#include "platform/fakes.hpp"
#include "support/commands.hpp"
#include "support/harness.hpp"

namespace quorin::desktop {
namespace {
namespace fs = std::filesystem;

using platform::FakeClipboard;
using platform::FakeDialogs;
using platform::FakeLauncher;

// Runs the commands through the real dispatcher while the three desktop services are fakes. The
// fakes are shared with the commands, not copied: a test changes clipboard.refuse or
// dialogs.answer after SetUp and the next call sees it. GoogleTest builds a fresh fixture for each
// test, so counters and recorded starts begin anew.
struct AppCommands : ::testing::Test {
    test::CoreHarness h;
    FakeClipboard clipboard;
    FakeDialogs dialogs;
    FakeLauncher launcher;
    void SetUp() override {
        h.services->provide<platform::Clipboard>(clipboard);
        h.services->provide<platform::Dialogs>(dialogs);
        h.services->provide<platform::Launcher>(launcher);
        register_app_commands(*h.dispatcher, *h.services);
    }
    // The check is EXPECT because ASSERT needs a function returning void. After a failed read the
    // test goes on with whatever s holds, and the failure names the path.
    std::string read(const fs::path& p) {
        std::string s;
        EXPECT_TRUE(core::read_file(p, s)) << p;
        return s;
    }
};

// The prefix is passed with its comma, so a case can pair a wrong or meaningless media type with
// good bytes.
std::string data_url(const std::string& prefix, const std::string& bytes) { return prefix + core::base64_encode(bytes); }

// ---------------------------------------------------------------- clipboard

TEST_F(AppCommands, CopyTextRefusesOnlyEmptyText) {
    // A refusal is still a resolved call whose value says ok false. The write count checked next
    // shows that the clipboard was not touched.
    EXPECT_EQ(h.value("app_copy_text", {{"text", ""}}), (json{{"error", "内容为空"}, {"ok", false}}));
    EXPECT_EQ(clipboard.writes, 0);
    // A single blank counts as text: the argument is neither trimmed before the check nor before
    // it is copied.
    EXPECT_EQ(h.value("app_copy_text", {{"text", " "}}), (json{{"ok", true}}));
    EXPECT_EQ(clipboard.text, " ");
    EXPECT_EQ(h.value("app_copy_text", {{"text", "账号\t密码\n"}}), (json{{"ok", true}}));
    EXPECT_EQ(clipboard.text, "账号\t密码\n");
    // The clipboard's own text comes after the Chinese words for what failed.
    clipboard.refuse = platform::kClipboardHeld;
    // The earlier steps succeeded with the same command, so the error here comes from the
    // clipboard's refusal and not from the argument.
    EXPECT_EQ(h.value("app_copy_text", {{"text", "x"}}),
              (json{{"error", std::string("写入剪贴板失败：") + platform::kClipboardHeld}, {"ok", false}}));
    // A missing or non-text argument is the dispatcher's rejection.
    EXPECT_FALSE(h.call("app_copy_text", {{"text", 5}}).resolved);
}

// The format is found from the decoded bytes. What stands before the comma may name another format
// or none, as "whatever," does.
TEST_F(AppCommands, CopyImageAcceptsThreeFormatsWhateverTheMediaType) {
    std::string png = test::encode_png(3, 2, 4);
    struct Case {
        std::string url;
        int width;
        // The PNG made with 4 as its last argument has alpha 128, which shows that transparency
        // survives. The JPEG and the BMP carry none and must come out opaque, 255.
        int alpha;  // of the first pixel
    };
    const Case ok_cases[] = {
        {data_url("data:image/png;base64,", png), 3, 128},
        {data_url("data:image/jpeg;base64,", png), 3, 128},             // the prefix plays no part
        {data_url("data:image/jpeg;base64,", test::encode_jpeg(5, 5)), 5, 255},
        {data_url("data:image/png;base64,", test::encode_bmp(2, 3)), 2, 255},
        {data_url("whatever,", png), 3, 128},
        {"data:image/png;base64,\r\n  " + core::base64_encode(png) + " \n", 3, 128},  // white space around
        {"data:image/png;base64," + core::base64_encode(png) + "\xE3\x80\x80", 3, 128},  // Unicode white space
    };
    for (const auto& c : ok_cases) {
        // Clears the picture of the case before, which would otherwise satisfy the checks below if
        // this call stored nothing.
        clipboard.image.reset();
        EXPECT_EQ(h.value("app_copy_image", {{"dataUrl", c.url}}), (json{{"ok", true}})) << c.url.substr(0, 30);
        ASSERT_TRUE(clipboard.image) << c.url.substr(0, 30);
        EXPECT_EQ(clipboard.image->width, c.width);
        // Alpha is the fourth byte of a pixel, hence index 3. The cast makes byte 128 compare as
        // 128 where char is signed and would read as -128.
        EXPECT_EQ(static_cast<unsigned char>(clipboard.image->pixels[3]), c.alpha);
    }
}

TEST_F(AppCommands, CopyImageRefusesWhatIsNoPicture) {
    std::string b64 = core::base64_encode(test::encode_png(3, 2, 4));
    std::string unpadded;
    // Looks for a picture whose base64 needs padding, then strips it. 70 bytes, for example, give
    // 96 characters ending in two "="; without them 94 remain, and 94 % 4 is 2. A byte count
    // divisible by 3 needs no padding, so the loop goes on to the next width.
    for (int w = 1; unpadded.size() % 4 == 0 && w < 16; ++w) {
        unpadded = core::base64_encode(test::encode_png(w, 1, 3));
        while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    }
    // Had every width tried given a byte count divisible by 3, the text would be valid base64 and
    // the case below would test nothing.
    ASSERT_NE(unpadded.size() % 4, 0u);
    // White space inside the base64 is refused, while the test above accepts it around the data.
    // The GIF and WebP strings pass their lengths, 13 and 16, because they hold zero bytes: built
    // from the pointer alone, the GIF would stop after 7 bytes. The last entry has a correct PNG
    // signature, so the signature alone is not enough.
    const std::string bad[] = {
        "no comma at all",
        "data:image/png;base64,",
        "data:image/png;base64," + unpadded,
        "data:image/png;base64," + b64.substr(0, 16) + "\n" + b64.substr(16),
        data_url("data:image/gif;base64,", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13)),
        data_url("data:image/webp;base64,", std::string("RIFF\x1a\0\0\0WEBPVP8L", 16)),
        data_url("data:image/png;base64,", "\x89PNG\r\n\x1a\n but broken"),
    };
    for (const auto& url : bad) {
        // Both commands must give the same answer for the same bad picture.
        for (const char* cmd : {"app_copy_image", "app_share_wechat"})
            EXPECT_EQ(h.value(cmd, {{"dataUrl", url}}), (json{{"error", "图片数据无效"}, {"ok", false}})) << cmd << " " << url;
    }
    // Counted after the loop, so one write by either command for any of the bad pictures fails the
    // test.
    EXPECT_EQ(clipboard.writes, 0);
    EXPECT_TRUE(launcher.starts.empty());  // an invalid picture starts nothing
}

TEST_F(AppCommands, ClipboardRefusalIsAChineseSentenceWithTheSystemTextAfterIt) {
    auto url = data_url("data:image/png;base64,", test::encode_png(1, 1, 4));
    // Every copy command, whatever the clipboard's (English) reason: the user first reads
    // what failed, in Chinese, then the system's own words.
    for (const char* refusal : {platform::kClipboardUnsupported, platform::kClipboardHeld, platform::kClipboardConversion}) {
        // The refusal stays in force for the three calls below.
        clipboard.refuse = refusal;
        // One expected value serves all three commands. Sharing must therefore also answer with
        // the clipboard's error, not with the opened and wechat members it gives once the picture
        // is copied.
        json want{{"error", std::string("写入剪贴板失败：") + refusal}, {"ok", false}};
        EXPECT_EQ(h.value("app_copy_text", {{"text", "连接信息"}}), want) << refusal;
        EXPECT_EQ(h.value("app_copy_image", {{"dataUrl", url}}), want) << refusal;
        EXPECT_EQ(h.value("app_share_wechat", {{"dataUrl", url}}), want) << refusal;
    }
}

// A plain TEST, since the AppCommands fixture would provide a fake clipboard. The picture is
// valid, so the call gets past the picture check and reaches the missing clipboard.
TEST(CopyImageWithoutWindow, ReportsTheClipboardAsUnsupported) {
    test::CoreHarness h;
    register_app_commands(*h.dispatcher, *h.services);  // no clipboard provided
    auto url = data_url("data:,", test::encode_png(1, 1, 4));
    EXPECT_EQ(h.value("app_copy_image", {{"dataUrl", url}})["error"],
              std::string("写入剪贴板失败：") + platform::kClipboardUnsupported);
    EXPECT_EQ(h.value("app_copy_text", {{"text", "x"}})["error"],
              std::string("写入剪贴板失败：") + platform::kClipboardUnsupported);
}

// ---------------------------------------------------------------- chat client hand-off

struct ShareFixture : ::testing::Test {
    // The tests on this fixture call app_share_wechat directly and pass their own candidate list,
    // so the outcome does not depend on what is installed on the machine. The files they offer as
    // clients live in this temporary folder.
    test::TempDataDir dir;
    FakeClipboard clipboard;
    std::string url = data_url("data:image/png;base64,", test::encode_png(2, 2, 4));
    fs::path root() { return dir.root(); }
    // The temporary stream closes at the end of its statement, so the script is completely written
    // before its permissions change. The execute bit matters to a real launcher; the fake one
    // records the start only.
    fs::path script(const std::string& name) {
        fs::path p = root() / name;
        std::ofstream(p) << "#!/bin/sh\nexit 0\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
};

TEST_F(ShareFixture, FirstExistingCandidateIsStarted) {
    FakeLauncher launcher;
    fs::path client = script("Weixin");
    // The missing path comes first to show that it is skipped, and a second existing script comes
    // last to show that the search stops at the first hit.
    std::vector<fs::path> cands = {root() / "missing" / "WeChat", client, script("later")};
    EXPECT_EQ(app_share_wechat(clipboard, launcher, cands, url),
              (json{{"data", {{"opened", true}, {"wechat", client.string()}}}, {"ok", true}}));
    ASSERT_EQ(launcher.starts.size(), 1u);
    EXPECT_EQ(launcher.starts[0].program, client.string());
    // The client gets no arguments: the picture reaches it through the clipboard.
    EXPECT_TRUE(launcher.starts[0].args.empty());
    EXPECT_TRUE(clipboard.image);
}

TEST_F(ShareFixture, NoClientMeansOpenedFalseAndThePictureStays) {
    FakeLauncher launcher;
    // The reply is still ok, because the picture was copied and the user can paste it by hand.
    // Only opened tells the page that no client was started.
    EXPECT_EQ(app_share_wechat(clipboard, launcher, {root() / "a", root() / "b"}, url),
              (json{{"data", {{"opened", false}, {"wechat", ""}}}, {"ok", true}}));
    EXPECT_TRUE(launcher.starts.empty());
    EXPECT_TRUE(clipboard.image);
}

TEST_F(ShareFixture, AFolderThatCannotStartEndsTheSearch) {
    // The real launcher: starting a folder fails, and the script after it is not tried.
    platform::ProcessLauncher launcher;
    fs::create_directories(root() / "WeChat.app");
    // The folder exists, so it is the candidate chosen. Had the search continued after its failed
    // start, the reply would name /bin/true and say opened true.
    std::vector<fs::path> cands = {root() / "WeChat.app", "/bin/true"};
    EXPECT_EQ(app_share_wechat(clipboard, launcher, cands, url),
              (json{{"data", {{"opened", false}, {"wechat", ""}}}, {"ok", true}}));
    // And a real executable is started for real.
    EXPECT_EQ(app_share_wechat(clipboard, launcher, {cands[1]}, url),
              (json{{"data", {{"opened", true}, {"wechat", "/bin/true"}}}, {"ok", true}}));
}

// The commands were registered in SetUp, before the variable is set here, so this passes only if
// the folder is looked up when the command is called.
TEST_F(AppCommands, ShareLooksInTheLocalDataFolderFirst) {
    fs::path local = h.dir.root() / "local";
    fs::path client = local / "flatpak" / "exports" / "bin" / "com.tencent.WeChat";
    fs::create_directories(client.parent_path());
    // No execute permission is given: the file only has to exist, as the fake launcher never runs
    // it.
    std::ofstream(client) << "#!/bin/sh\n";
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
    auto url = data_url("data:image/png;base64,", test::encode_png(2, 2, 4));
    json r = h.value("app_share_wechat", {{"dataUrl", url}});
    ::unsetenv("LOCALAPPDATA");
    // Compared after the variable is unset, so a failing check cannot leave it set for later
    // tests.
    EXPECT_EQ(r, (json{{"data", {{"opened", true}, {"wechat", client.string()}}}, {"ok", true}}));
    ASSERT_EQ(launcher.starts.size(), 1u);
    EXPECT_EQ(launcher.starts[0].program, client.string());
}

// ---------------------------------------------------------------- save dialogs

TEST_F(AppCommands, SaveTextWritesContentUnchanged) {
    fs::path target = h.dir.root() / "out.csv";
    dialogs.answer = target;
    // Holds a byte-order mark, CRLF line ends and Chinese text, the parts that a text-mode write
    // or a re-encoding would change.
    const std::string bom_csv = "\xEF\xBB\xBF名称,账号\r\n甲,1\r\n";
    json r = h.value("app_save_text_file", {{"payload", {{"defaultName", "模板.csv"}, {"content", bom_csv}}}});
    EXPECT_EQ(r, (json{{"data", {{"path", target.string()}}}, {"ok", true}}));
    EXPECT_EQ(read(target), bom_csv);
    ASSERT_EQ(dialogs.saves.size(), 1u);
    // A reference into the list of recorded requests. It is used up before the next save call,
    // which adds to that list and may move its elements.
    const auto& req = dialogs.saves[0];
    EXPECT_EQ(req.title, "保存文件");
    EXPECT_EQ(req.proposed_name, "模板.csv");
    ASSERT_EQ(req.filters.size(), 2u);
    EXPECT_EQ(req.filters[0].label, "CSV 文件");
    EXPECT_EQ(req.filters[0].extensions, std::vector<std::string>{"csv"});
    EXPECT_EQ(req.filters[1].label, "文本文件");
    EXPECT_EQ(req.filters[1].extensions, std::vector<std::string>{"txt"});

    // Without a byte-order mark none is added; an existing file is replaced.
    h.value("app_save_text_file", {{"payload", {{"defaultName", "x"}, {"content", "a,b\n"}}}});
    // The new content is shorter than the old, so leftover bytes would show if the file were
    // overwritten in place without being cut.
    EXPECT_EQ(read(target), "a,b\n");
    // A payload that is not an object: empty name, empty file.
    h.value("app_save_text_file", {{"payload", json::array({1, 2})}});
    EXPECT_EQ(dialogs.saves.back().proposed_name, "");
    EXPECT_EQ(read(target), "");
    // Members of the wrong type count as empty text.
    h.value("app_save_text_file", {{"payload", {{"defaultName", 7}, {"content", false}}}});
    EXPECT_EQ(dialogs.saves.back().proposed_name, "");
    EXPECT_EQ(read(target), "");
}

// A proposed name made from a dealer's name never carries controls that turn the text
// around or hide characters: the dialog would show "经销商gnp.exe" as "经销商exe.png".
TEST_F(AppCommands, ProposedFileNamesHoldNoDirectionOrZeroWidthControls) {
    // Without an answer the dialog counts as cancelled, so no file is written, yet the request
    // with its proposed name is still recorded.
    dialogs.answer.reset();
    const struct {
        const char* command;
        const char* given;
        const char* proposed;
    } cases[] = {
        {"app_save_image_file", "Quorin工作台_客户详情_经销商\u202Egnp.exe_2025年9月.png", "Quorin工作台_客户详情_经销商gnp.exe_2025年9月.png"},
        {"app_save_text_file", "透视分析-\u2066经\u200D销商\u2069.csv", "透视分析-经销商.csv"},
    };
    for (const auto& c : cases) {
        // The payload carries both content and dataUrl so that one call form serves the text
        // command and the image command.
        h.value(c.command, {{"payload", {{"defaultName", c.given}, {"content", "x"}, {"dataUrl", "data:image/png;base64,AA=="}}}});
        ASSERT_FALSE(dialogs.saves.empty());
        EXPECT_EQ(dialogs.saves.back().proposed_name, c.proposed) << c.command;
    }
}

TEST_F(AppCommands, CancelAnswersReasonCanceledAndWritesNothing) {
    dialogs.answer.reset();
    // Counts files and folders at every depth under the harness root, not just in the data folder,
    // so a stray temporary file elsewhere in it is noticed too.
    auto entries = [&] {
        std::size_t n = 0;
        for (auto& e : fs::recursive_directory_iterator(h.dir.root())) (void)e, ++n;
        return n;
    };
    const std::size_t before = entries();
    const json canceled{{"ok", false}, {"reason", "canceled"}};
    EXPECT_EQ(h.value("app_save_text_file", {{"payload", {{"defaultName", "a.csv"}, {"content", "x"}}}}), canceled);
    // The picture is looked at only after a path was chosen.
    EXPECT_EQ(h.value("app_save_image_file", {{"payload", {{"defaultName", "a.png"}, {"dataUrl", "%%%"}}}}), canceled);
    EXPECT_EQ(dialogs.saves.size(), 2u);
    EXPECT_EQ(dialogs.saves[1].title, "保存分享图片");
    ASSERT_EQ(dialogs.saves[1].filters.size(), 1u);
    EXPECT_EQ(dialogs.saves[1].filters[0].label, "PNG 图片");
    EXPECT_EQ(dialogs.saves[1].filters[0].extensions, std::vector<std::string>{"png"});
    EXPECT_EQ(entries(), before);
}

TEST_F(AppCommands, WriteFailureCarriesTheSystemText) {
    // The parent folder does not exist, so the write fails with ENOENT. The command is expected to
    // report that and not to create the folder.
    dialogs.answer = h.dir.root() / "no such folder" / "a.csv";
    EXPECT_EQ(h.value("app_save_text_file", {{"payload", {{"content", "x"}}}}),
              (json{{"error", "写入文件失败: " + core::os_error_text(ENOENT)}, {"ok", false}}));
    std::string png = core::base64_encode(test::encode_png(1, 1, 4));
    EXPECT_EQ(h.value("app_save_image_file", {{"payload", {{"dataUrl", png}}}}),
              (json{{"error", "写入文件失败: " + core::os_error_text(ENOENT)}, {"ok", false}}));
}

// Unlike app_copy_image, this command decodes all that is left after the one exact prefix. In
// "data:image/jpeg..." the first character outside the base64 alphabet is ":", code 58, at offset
// 4, which gives the error text below. After "QUJD" a line feed, code 10, sits at offset 4 as
// well, so trailing white space is refused here.
TEST_F(AppCommands, SaveImageDropsOnlyTheExactPngPrefix) {
    fs::path target = h.dir.root() / "share.png";
    dialogs.answer = target;
    std::string png = test::encode_png(2, 2, 4);
    std::string b64 = core::base64_encode(png);
    struct Case {
        std::string url;
        json reply;
        bool written;
    };
    const json ok{{"data", {{"path", target.string()}}}, {"ok", true}};
    const Case cases[] = {
        {"data:image/png;base64," + b64, ok, true},
        {b64, ok, true},  // a bare base64 PNG
        {"data:image/jpeg;base64," + b64, {{"error", "Invalid symbol 58, offset 4."}, {"ok", false}}, false},
        {"DATA:IMAGE/PNG;BASE64," + b64, {{"error", "Invalid symbol 58, offset 4."}, {"ok", false}}, false},
        {"data:image/png;base64,", {{"error", "无图片数据"}, {"ok", false}}, false},
        {"data:image/png;base64,QUJD\n", {{"error", "Invalid symbol 10, offset 4."}, {"ok", false}}, false},
        {"data:image/png;base64,QUJD", ok, true},  // nothing checks that the bytes are a PNG
    };
    for (const auto& c : cases) {
        // Removes the file of the case before, so that its existence afterwards tells whether this
        // case wrote it.
        fs::remove(target);
        EXPECT_EQ(h.value("app_save_image_file", {{"payload", {{"defaultName", "分享.png"}, {"dataUrl", c.url}}}}), c.reply)
            << c.url.substr(0, 30);
        EXPECT_EQ(fs::exists(target), c.written) << c.url.substr(0, 30);
    }
    // Reads what the last case wrote, "QUJD" decoded to "ABC". A case added to the table must go
    // before that one, or this line must change with it.
    EXPECT_EQ(read(target), "ABC");
    EXPECT_EQ(dialogs.saves.back().proposed_name, "分享.png");
}

// ---------------------------------------------------------------- links and folders

TEST_F(AppCommands, OpenExternalChecksTheLinkAndUsesAnArgumentList) {
    struct Case {
        std::string url;
        std::optional<std::string> opened;
    };
    const Case cases[] = {
        {"  https://example.test/download?v=1 ", "https://example.test/download?v=1"},
        {"\xE3\x80\x80http://127.0.0.1:8080/x\t", "http://127.0.0.1:8080/x"},
        {"http://", "http://"},
        {"HTTPS://EXAMPLE.TEST", std::nullopt},
        {"ftp://example.test/", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"https://a.test/?x=1&y=2", std::nullopt},
        {"https://a.test/\nb", std::nullopt},
        {"https://a.test/\rb", std::nullopt},
        {"https://a.test/\"b", std::nullopt},
        {"https://a.test/$HOME", std::nullopt},
        {"https://a.test/'b", std::nullopt},
        {"https://a.test/;b", std::nullopt},
        {"https://a.test/<b", std::nullopt},
        {"https://a.test/>b", std::nullopt},
        {"https://a.test/`b`", std::nullopt},
        {"https://a.test/|b", std::nullopt},
    };
    for (const auto& c : cases) {
        // Starts are recorded across calls, so without this the count of one below would hold for
        // the first accepted link only.
        launcher.starts.clear();
        json r = h.value("app_open_external", {{"url", c.url}});
        if (c.opened) {
            EXPECT_EQ(r, (json{{"ok", true}})) << c.url;
            ASSERT_EQ(launcher.starts.size(), 1u) << c.url;
            EXPECT_EQ(launcher.starts[0].program, "xdg-open");
            // The trimmed link is one element of the argument list, so it reaches the program
            // whole and no shell splits or expands it.
            EXPECT_EQ(launcher.starts[0].args, std::vector<std::string>{*c.opened});
        } else {
            EXPECT_EQ(r, (json{{"error", "非法链接"}, {"ok", false}})) << c.url;
            EXPECT_TRUE(launcher.starts.empty()) << c.url;
        }
    }
    // A link that cannot be opened is reported, so the page can say so.
    launcher.succeed = false;
    EXPECT_EQ(h.value("app_open_external", {{"url", "https://a.test/"}}),
              (json{{"error", "无法打开链接：无法启动 xdg-open"}, {"ok", false}}));
}

TEST_F(AppCommands, OpenExportsFolderCreatesTheDataFolder) {
    // The folder is removed first, so finding it afterwards proves that the command made it.
    fs::remove_all(h.dir.data());
    json r = h.value("app_open_exports_folder");
    EXPECT_EQ(r, (json{{"data", {{"path", h.dir.data().string()}}}, {"ok", true}}));
    EXPECT_TRUE(fs::is_directory(h.dir.data()));
    ASSERT_EQ(launcher.starts.size(), 1u);
    EXPECT_EQ(launcher.starts[0].program, "xdg-open");
    EXPECT_EQ(launcher.starts[0].args, std::vector<std::string>{h.dir.data().string()});
    // A file manager that cannot be started is reported with the folder.
    launcher.succeed = false;
    EXPECT_EQ(h.value("app_open_exports_folder"),
              (json{{"error", "无法打开数据目录（" + h.dir.data().string() + "）：无法启动 xdg-open"}, {"ok", false}}));
}

// ---------------------------------------------------------------- a launcher that stays

// The real process launcher with an xdg-open stand-in first on PATH. The stand-in notes
// that it started, then stays until the test releases it with an exit status (or two
// minutes have passed), as xdg-open does in its generic mode while the browser runs.
struct OpenWhileTheLauncherStays : ::testing::Test {
    test::CoreHarness h;
    platform::ProcessLauncher launcher;
    fs::path bin, started, release, ended;
    std::string old_path;
    void SetUp() override {
        bin = h.dir.root() / "bin";
        fs::create_directories(bin);
        started = h.dir.root() / "started";
        release = h.dir.root() / "release";
        ended = h.dir.root() / "ended";
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\n"
                                           "echo \"$1\" >> '" << started.string() << "'\n"
                                           "i=0\n"
                                           "while [ ! -e '" << release.string() << "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                                           "code=$(cat '" << release.string() << "' 2>/dev/null || echo 0)\n"
                                           "echo \"$1\" >> '" << ended.string() << "'\n"
                                           "exit $code\n";
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        const char* p = std::getenv("PATH");
        // Copied into a string at once, because the pointer from getenv may no longer be valid
        // after setenv.
        old_path = p ? p : "";
        ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
        // Only the launcher's exit decides: however long it stays, it is waited for.
        launcher.verdict_wait = std::chrono::hours(1);
        h.services->provide<platform::Launcher>(launcher);
        register_app_commands(*h.dispatcher, *h.services);
        // Brings in update_state, one of the commands used to show that others still answer while
        // a launcher runs.
        register_update_commands(*h.dispatcher, *h.services);
    }
    void TearDown() override {
        // No stand-in outlives the test.
        if (!fs::exists(release)) std::ofstream(release) << "0";
        test::wait_until([&] { return lines(ended) == lines(started); });
        ::setenv("PATH", old_path.c_str(), 1);
    }
    static int lines(const fs::path& p) {
        std::ifstream in(p);
        int n = 0;
        for (std::string l; std::getline(in, l);) ++n;
        return n;
    }
    // Sends a call as the page does and leaves its answer to arrive whenever it does.
    struct Pending {
        // The lock and the result are held by shared pointers because the reply may arrive on
        // another thread, or after the test has left the scope of its Pending. Copies of a Pending
        // look at the same result.
        std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
        std::shared_ptr<std::optional<test::CallResult>> result = std::make_shared<std::optional<test::CallResult>>();
        bool answered() const {
            std::lock_guard<std::mutex> g(*m);
            return result->has_value();
        }
        // Call this only once answered() is true: the optional is read without a check. The result
        // is copied out under the lock.
        test::CallResult get() const {
            std::lock_guard<std::mutex> g(*m);
            return **result;
        }
    };
    // The same, with the stand-in's notes of an earlier call cleared first.
    Pending send_afresh(const std::string& cmd, const json& args) {
        fs::remove(started);
        fs::remove(ended);
        fs::remove(release);
        return send(cmd, args);
    }
    Pending send(const std::string& cmd, const json& args) {
        Pending p;
        // Captures the two shared pointers by value, not the Pending, so the callback does not
        // depend on the local p, which is gone once send returns.
        auto reply = std::make_shared<core::Reply>([m = p.m, r = p.result](bool resolved, std::string text) {
            std::lock_guard<std::mutex> g(*m);
            *r = test::CallResult{resolved, std::move(text)};
        });
        h.dispatcher->invoke(cmd, args, reply);
        return p;
    }
};

TEST_F(OpenWhileTheLauncherStays, EveryOtherCommandAnswersAndTheVerdictStillReachesThePage) {
    const std::string folder = h.dir.data().string();
    struct Case {
        const char* cmd;
        json args;
        const char* exit_code;
        json want;
    };
    // The exit codes are those xdg-open documents: 2 for a missing file, 3 for a missing helper
    // program. Each must become a Chinese reason after the words for what failed, and the folder
    // command also names the folder.
    const Case cases[] = {
        {"app_open_external", {{"url", "https://a.test/"}}, "0", {{"ok", true}}},
        {"app_open_external", {{"url", "https://a.test/"}}, "3",
         {{"error", "无法打开链接：系统缺少打开它所需的程序"}, {"ok", false}}},
        {"app_open_exports_folder", json::object(), "0", {{"data", {{"path", folder}}}, {"ok", true}}},
        {"app_open_exports_folder", json::object(), "2",
         {{"error", "无法打开数据目录（" + folder + "）：文件或文件夹不存在"}, {"ok", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " exit " + c.exit_code);
        Pending open = send_afresh(c.cmd, c.args);
        ASSERT_TRUE(test::wait_until([&] { return lines(started) == 1; })) << "the stand-in never started";
        // The launcher is still there: the main executor answers the next commands anyway.
        test::CallResult state = h.call("update_state");
        EXPECT_TRUE(state.resolved) << state.text;
        EXPECT_EQ(state.value()["ok"], true);
        EXPECT_EQ(h.value("app_get_schedule_status")["ok"], true);
        // Together with the wait for started, this shows that both answers came while the launcher
        // was still running.
        EXPECT_EQ(lines(ended), 0) << "the stand-in ended before the other commands were answered";
        EXPECT_FALSE(open.answered()) << "answered before the launcher's verdict";
        // Its exit status is the verdict the page gets.
        std::ofstream(release) << c.exit_code;
        // The verdict wait is an hour in this test, so an answer arriving now comes from the exit
        // status and not from the time limit.
        ASSERT_TRUE(test::wait_until([&] { return open.answered(); }));
        test::CallResult r = open.get();
        // A launcher's failure is also a resolved call; the page reads it from ok and error.
        ASSERT_TRUE(r.resolved) << r.text;
        EXPECT_EQ(r.value(), c.want);
    }
}

TEST_F(OpenWhileTheLauncherStays, ALauncherStillRunningAfterTheVerdictWaitCountsAsOpened) {
    // Replaces the hour set in SetUp. After 50 ms without an exit the command stops waiting and
    // answers ok.
    launcher.verdict_wait = std::chrono::milliseconds(50);
    // Both calls use send, not send_afresh: clearing the files for the second would wipe the first
    // one's line in started, which TearDown compares with ended.
    Pending link = send("app_open_external", {{"url", "https://a.test/"}});
    Pending folder = send("app_open_exports_folder", json::object());
    ASSERT_TRUE(test::wait_until([&] { return link.answered() && folder.answered(); }));
    EXPECT_EQ(link.get().value(), (json{{"ok", true}}));
    EXPECT_EQ(folder.get().value(), (json{{"data", {{"path", h.dir.data().string()}}}, {"ok", true}}));
    EXPECT_EQ(h.value("update_state")["ok"], true);
    EXPECT_EQ(lines(ended), 0) << "the stand-ins were meant to stay";
}

TEST_F(OpenWhileTheLauncherStays, AFailureAfterTheAnswerStillReachesThePage) {
    // The answer ("handed over") has gone when the launcher fails: the page hears of the
    // failure through an event saying what failed, as the answer would have.
    launcher.verdict_wait = std::chrono::milliseconds(50);
    const std::string folder = h.dir.data().string();
    struct Case {
        const char* cmd;
        json args;
        const char* exit_code;
        // A null event means that none may be sent for the case.
        json answer, event;
    };
    // The link is given with blanks around it, and the event's target must be the trimmed link
    // that was opened. Exit code 4 is xdg-open's general failure of the action.
    const Case cases[] = {
        {"app_open_external", {{"url", " https://a.test/x "}}, "4", {{"ok", true}},
         {{"command", "app_open_external"},
          {"error", "无法打开链接：系统未能打开（没有可用的桌面环境或关联程序）"},
          {"target", "https://a.test/x"}}},
        {"app_open_exports_folder", json::object(), "2", {{"data", {{"path", folder}}}, {"ok", true}},
         {{"command", "app_open_exports_folder"},
          {"error", "无法打开数据目录（" + folder + "）：文件或文件夹不存在"},
          {"target", folder}}},
        // A launcher that ends well later says nothing more.
        {"app_open_external", {{"url", "https://a.test/y"}}, "0", {{"ok", true}}, nullptr},
    };
    size_t events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " exit " + c.exit_code);
        Pending open = send_afresh(c.cmd, c.args);
        ASSERT_TRUE(test::wait_until([&] { return open.answered(); }));
        EXPECT_EQ(open.get().value(), c.answer);
        EXPECT_EQ(lines(ended), 0) << "answered only when the stand-in ended: nothing was late";
        std::ofstream(release) << c.exit_code;
        ASSERT_TRUE(test::wait_until([&] { return lines(ended) == 1; }));
        if (!c.event.is_null()) {
            // The count runs on over the cases, so the wait is for one event more than before. It
            // also keeps back() from being called on an empty list.
            ASSERT_EQ(h.shell.wait_for(events + 1), events + 1);
            auto got = h.shell.events().back();
            EXPECT_EQ(got.name, "launcher-failed");
            EXPECT_EQ(got.payload, c.event);
            ++events;
        }
    }
    // The first two cases send one event each and the third none, so 2 is expected here.
    EXPECT_EQ(h.shell.events().size(), events) << "a launcher that ended well sent an event";
}

// ---------------------------------------------------------------- without a window

TEST(SaveWithoutWindow, GoesToDownloadsUnderAFreeNameAndAnswersThePath) {
    test::CoreHarness h;
    register_app_commands(*h.dispatcher, *h.services);  // no dialogs provided: headless
    const fs::path downloads = h.dir.root() / "下载";
    ::setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
    struct Case {
        const char* cmd;
        json payload;
        std::string file, bytes;
    };
    const std::string png = test::encode_png(1, 1, 4);
    // The cases build on each other, since files of earlier ones stay. The second asks for a taken
    // name and gets " (2)" before the extension. The third has its folder part dropped, so it is
    // the same name again and gets " (3)". An empty name becomes "download".
    const Case cases[] = {
        {"app_save_text_file", {{"defaultName", "客户凭证导入模板.csv"}, {"content", "a,b"}}, "客户凭证导入模板.csv", "a,b"},
        {"app_save_text_file", {{"defaultName", "客户凭证导入模板.csv"}, {"content", "c"}}, "客户凭证导入模板 (2).csv", "c"},
        {"app_save_text_file", {{"defaultName", "../../客户凭证导入模板.csv"}, {"content", "d"}}, "客户凭证导入模板 (3).csv", "d"},
        {"app_save_text_file", {{"defaultName", ""}, {"content", "e"}}, "download", "e"},
        {"app_save_image_file", {{"defaultName", "透视分析.png"}, {"dataUrl", data_url("data:image/png;base64,", png)}}, "透视分析.png", png},
    };
    for (const auto& c : cases) {
        json r = h.value(c.cmd, {{"payload", c.payload}});
        EXPECT_EQ(r, (json{{"data", {{"path", (downloads / c.file).string()}}}, {"ok", true}})) << c.file;
        std::string got;
        EXPECT_TRUE(core::read_file(downloads / c.file, got)) << c.file;
        EXPECT_EQ(got, c.bytes) << c.file;
    }
    ::unsetenv("XDG_DOWNLOAD_DIR");
}

TEST(SaveWithoutWindow, DownloadsFolderFallsBackToHome) {
    test::TempDataDir dir;
    ::unsetenv("XDG_DOWNLOAD_DIR");
    const char* old_profile = std::getenv("USERPROFILE");
    // An unset variable and an empty one are told apart through old_profile at the end, so the
    // variable is put back as it was found.
    std::string keep = old_profile ? old_profile : "";
    ::setenv("USERPROFILE", dir.root().c_str(), 1);
    platform::HeadlessDialogs d;
    // Calls the dialogs directly with no writing involved: save only picks the path, and it
    // creates the Downloads folder on the way.
    EXPECT_EQ(d.save({"保存文件", "周报.xlsx", {}}), dir.root() / "Downloads" / "周报.xlsx");
    EXPECT_TRUE(fs::is_directory(dir.root() / "Downloads"));
    // Choosing a file or a folder is refused with the reason, never taken as a cancel.
    EXPECT_EQ(d.open({"选择文件", {}}), std::nullopt);
    // The empty result alone looks like a cancelled dialog; the refusal text read next is what
    // tells the two apart.
    EXPECT_EQ(d.folder({"选择目录"}), std::nullopt);
    EXPECT_EQ(d.refusal(), std::string("无窗口模式下无法选择本地文件，请在程序窗口中操作"));
    if (old_profile) ::setenv("USERPROFILE", keep.c_str(), 1);
    else ::unsetenv("USERPROFILE");
}

// ---------------------------------------------------------------- data information

TEST_F(AppCommands, DataInfoReportsPathsAndSortedPeriods) {
    fs::path d = h.dir.data();
    // Runs the command again on each use, so every check sees the current file and environment.
    auto info = [&] { return h.value("app_get_data_info"); };
    json r = info();
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["data"]["userDataDir"], d.string());
    EXPECT_EQ(r["data"]["dbPath"], (d / "customers.db").string());
    EXPECT_EQ(r["data"]["masterPath"], (d / "销售数据总表.xlsx").string());
    EXPECT_EQ(r["data"]["statusPath"], (d / "fetch_status.json").string());
    EXPECT_EQ(r["data"]["statusCsvPath"], (d / "fetch_periods.csv").string());
    EXPECT_EQ(r["data"]["periods"], json::array());
    // The portal address the crawls use: the built-in one, or an acceptable override.
    const char* old_portal = std::getenv("QUORIN_PORTAL_URL");
    const std::string keep = old_portal ? old_portal : "";
    ::unsetenv("QUORIN_PORTAL_URL");
    EXPECT_EQ(info()["data"]["portalUrl"], "https://sale.molbrant.com");
    ::setenv("QUORIN_PORTAL_URL", "http://127.0.0.1:8123/", 1);
    // The override is given with a trailing slash and reported without it.
    EXPECT_EQ(info()["data"]["portalUrl"], "http://127.0.0.1:8123");
    if (old_portal) ::setenv("QUORIN_PORTAL_URL", keep.c_str(), 1);
    else ::unsetenv("QUORIN_PORTAL_URL");

    struct Case {
        std::string file;
        json periods;
    };
    // Anything but a readable JSON object gives no periods, not an error. Times that are not text
    // become "". Periods are sorted as text: "2025-01" comes before "2025-1" because "0" is less
    // than "1", and "2025-1" before "2025-11" because it is the shorter of the two with the same
    // start. Of a repeated key the later value counts.
    const Case cases[] = {
        {"[\"2025-01\"]", json::array()},
        {"{\"2025-01\": ", json::array()},
        {"\"text\"", json::array()},
        {std::string("{\"2025-01\": \"\xFF\"}"), json::array()},  // not UTF-8
        {R"({"2025-11":"b","2025-01":"a","2025-1":"c","2024-12":5,"2025-12":null})",
         json::parse(R"([{"period":"2024-12","time":""},{"period":"2025-01","time":"a"},)"
                     R"({"period":"2025-1","time":"c"},{"period":"2025-11","time":"b"},)"
                     R"({"period":"2025-12","time":""}])")},
        {R"({"2025-02":"first","2025-02":"later"})", json::parse(R"([{"period":"2025-02","time":"later"}])")},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(core::atomic_write(d / "fetch_status.json", c.file));
        EXPECT_EQ(info()["data"]["periods"], c.periods) << c.file;
    }
    // Nothing is created: no data folder, still the paths.
    fs::remove_all(d);
    r = info();
    EXPECT_EQ(r["data"]["periods"], json::array());
    EXPECT_EQ(r["data"]["dbPath"], (d / "customers.db").string());
    // Asking for information must not bring the folder back, unlike app_open_exports_folder, which
    // creates it.
    EXPECT_FALSE(fs::exists(d));
}

// ---------------------------------------------------------------- schedule status

struct ClockGuard {
    // Installs a clock the test sets by hand for the whole program and takes it out in the
    // destructor, so that a test left early by a failed ASSERT does not leave a pointer to a
    // destroyed clock behind.
    test::FixedClock clock;
    ClockGuard() { core::set_clock(&clock); }
    ~ClockGuard() { core::set_clock(nullptr); }
};

TEST_F(AppCommands, ScheduleStatusAnswersFixedAndReadMembers) {
    ClockGuard g;
    // At 21:30 both scheduled hours, 7 and 21, have passed, so the next run is 7 o'clock on the
    // following day.
    g.clock.set_local("2025-03-07 21:30:00");
    json r = h.value("app_get_schedule_status");
    EXPECT_EQ(r, (json{{"data",
                        {{"enabled", true},
                         {"isRunning", false},
                         {"lastRunDate", nullptr},
                         {"nextRunTime", "2025-03-08T07:00:00"},
                         {"nextRunTimeLocal", "2025-03-08 07:00"},
                         {"scheduleHours", {7, 21}},
                         {"todayRuns", json::array()}}},
                       {"ok", true}}));

    // The second row has "a" and "b" as its times; for that day the test looks at the date only.
    h.open().exec(
        "INSERT INTO crawl_runs (run_date, slot, triggered_by, status, started_at, finished_at) VALUES "
        "('2025-03-07', 21, 'slot', 'ok', '2025-03-07T21:00:05', '2025-03-07T21:03:00'),"
        "('2025-03-06', 7, 'slot', 'ok', 'a', 'b')");
    // After the 21 o'clock run (a run that starts later than now does not count yet).
    g.clock.set_local("2025-03-07 21:10:00");
    // From here on r holds only the data member, not the whole reply. Today's finished run appears
    // in todayRuns, while lastRunDate names the day before.
    r = h.value("app_get_schedule_status")["data"];
    EXPECT_EQ(r["lastRunDate"], "2025-03-06");
    EXPECT_EQ(r["nextRunTime"], "2025-03-08T07:00:00");
    ASSERT_EQ(r["todayRuns"].size(), 1u);
    EXPECT_EQ(r["todayRuns"][0]["slot"], 21);
    EXPECT_EQ(r["todayRuns"][0]["finished_at"], "2025-03-07T21:03:00");

    // Switched off, the program never crawls by itself: no run is promised, what ran is
    // still shown.
    ::setenv("QUORIN_SCHEDULER", "off", 1);
    // The switch is read at the call, as the commands were registered before it was set. It is
    // unset again before the checks.
    r = h.value("app_get_schedule_status")["data"];
    ::unsetenv("QUORIN_SCHEDULER");
    EXPECT_EQ(r["enabled"], false);
    // No next run is told in two ways: null for the machine-readable time and an empty text for
    // the one shown to the user.
    EXPECT_EQ(r["nextRunTime"], nullptr);
    EXPECT_EQ(r["nextRunTimeLocal"], "");
    EXPECT_EQ(r["lastRunDate"], "2025-03-06");
    EXPECT_EQ(r["todayRuns"].size(), 1u);
}

}  // namespace
}  // namespace quorin::desktop
