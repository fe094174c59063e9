// Installing plugin packages through the real extractor into a real plugins folder, the
// registry rows they leave, and the registry commands.
#include "plugin/install.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/app.hpp"
#include "platform/fakes.hpp"
#include "plugin/registry.hpp"
#include "plugin_fixture.hpp"
#include "support/commands.hpp"

namespace quorin::test {
namespace {

using plugin::install_plugin_package;
using plugin::list_plugins;
using plugin::plugin_dir;
using plugin::plugins_root;
// Compared as a whole, so a reply with an additional field is not equal to it.
const json kOk = json::parse(R"({"ok": true})");

// Each test gets a new fixture, and with it its own data folder, database and plugins folder, so
// nothing installed in one test is seen by another.
class InstallTest : public ::testing::Test {
protected:
    CoreHarness h;
    // One path for the whole test: writing the next package replaces the last, and the fake
    // dialogs hand out this same path.
    fs::path zip = h.dir.root() / "pkg.zip";

    // Calls the installer directly, without the dispatcher, so tests that use only this need no
    // registered commands.
    json install(const ZipBuilder& z) {
        z.write(zip);
        return install_plugin_package(*h.db, zip.string());
    }
    // Reads through list_plugins, which throws core::DbError on damaged settings, whereas
    // plugin_list turns the same failure into an error reply.
    json listed() {
        auto conn = core::lock_db(*h.db);
        return list_plugins(*conn);
    }
    // Entries of the plugins folder other than the plugin folders named.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error code given, a plugins folder that does not exist yields an empty list
        // instead of an exception.
        for (auto& e : fs::directory_iterator(plugins_root(), ec)) {
            std::string name = e.path().filename().string();
            // The three kinds of temporary entry: an unpacking folder, a previous version moved
            // aside, and a downloaded package.
            if (name.rfind(".install-tmp-", 0) == 0 || name.rfind(".old-", 0) == 0 || name.rfind(".dl-", 0) == 0)
                out.push_back(name);
        }
        return out;
    }
};

TEST_F(InstallTest, InstallsFromANestedPackageFolderAndRecordsThePlugin) {
    // The manifest sits three folders deep. The folder holding it counts as the package, so
    // outer/other.txt, which lies above it, must not be copied.
    ZipBuilder z = package(manifest("weekly-a", "1.0.0"), region_pipeline(), "outer/pkg/v1/");
    z.file("outer/pkg/v1/assets/icons/a.txt", "A").file("outer/other.txt", "ignored");
    json reply = install(z);
    EXPECT_EQ(reply, json::parse(R"({"ok": true, "plugin": {"id": "weekly-a", "name": "插件 weekly-a", "version": "1.0.0"}})"));
    fs::path dir = plugin_dir("weekly-a");
    EXPECT_EQ(json::parse(slurp(dir / "manifest.json"))["id"], "weekly-a");
    EXPECT_EQ(json::parse(slurp(dir / "config.json")), region_pipeline());
    EXPECT_EQ(slurp(dir / "assets" / "icons" / "a.txt"), "A");
    EXPECT_FALSE(fs::exists(dir / "other.txt"));
    EXPECT_TRUE(leftovers().empty());

    json rows = listed();
    ASSERT_EQ(rows.size(), 1u);
    // The flag comes back as the stored number, not as a JSON true.
    EXPECT_EQ(rows[0]["enabled"], 1);
    EXPECT_EQ(rows[0]["origin"], "local");
    EXPECT_EQ(rows[0]["author"], "测试");
    EXPECT_EQ(rows[0]["source"], "weekly");
    EXPECT_EQ(rows[0]["config"], region_pipeline());
}

// A plugin's settings as stored that no longer parse (cut short by a damaged page) are a
// failed read of the registry, answered in Chinese: never a plugin listed without settings.
TEST_F(InstallTest, StoredSettingsThatNoLongerParseAreAFailedRead) {
    ASSERT_EQ(install(package(manifest("weekly-a", "1.0.0"), region_pipeline()))["ok"], true);
    // Half of a valid JSON object can never parse, whatever the pipeline holds, because its
    // closing brace is gone.
    const std::string whole = region_pipeline().dump();
    {
        // The inner block ends the statement and the hold on the database before plugin_list needs
        // it.
        auto conn = core::lock_db(*h.db);
        core::Stmt st(*conn, "UPDATE plugins SET config = ?1 WHERE id = 'weekly-a'");
        st.bind(1, whole.substr(0, whole.size() / 2));
        st.run();
    }
    EXPECT_EQ(plugin::plugin_list(*h.db),
              json({{"error", "数据库文件已损坏（插件「weekly-a」已保存的设置无法解析）"}, {"ok", false}}));
    // The same damaged row seen one layer lower: the exception that plugin_list answers as text.
    EXPECT_THROW(listed(), core::DbError);
}

// A manifest at the top is taken even when a subfolder holds a complete package of its own. The id
// stands in for the name only when the name is absent; an empty name is kept as it is.
TEST_F(InstallTest, TopManifestWinsAndNameDefaultsToTheId) {
    json top = {{"id", "top"}, {"version", "1"}};
    ZipBuilder z = package(top);
    z.file("sub/manifest.json", manifest("sub", "1").dump()).file("sub/config.json", region_pipeline().dump());
    EXPECT_EQ(install(z)["plugin"], json::parse(R"({"id": "top", "name": "top", "version": "1"})"));
    EXPECT_EQ(install(package({{"id", "empty-name"}, {"version", "1"}, {"name", ""}}))["plugin"]["name"], "");
}

TEST_F(InstallTest, AnUpdateReplacesTheFolderAndEnablesThePluginAgain) {
    ZipBuilder v1 = package(manifest("p", "1.0.0"));
    v1.file("assets/old.txt", "old").file("assets/deep/x.txt", "x");
    ASSERT_EQ(install(v1)["ok"], true);
    // Switched off first, so that the 1 read after the update can only come from the update
    // itself.
    EXPECT_EQ(plugin::plugin_toggle(*h.db, "p", false), kOk);
    EXPECT_EQ(listed()[0]["enabled"], 0);

    // The second version gets different settings, so finding config2 on disk later proves the file
    // was replaced and not merely left.
    json config2 = region_pipeline();
    config2["steps"][2]["sheet"] = "第二版";
    ASSERT_EQ(install(package(manifest("p", "2.0.0"), config2))["plugin"]["version"], "2.0.0");
    fs::path dir = plugin_dir("p");
    EXPECT_FALSE(fs::exists(dir / "assets"));  // the old version's files are gone
    EXPECT_EQ(json::parse(slurp(dir / "config.json")), config2);
    json rows = listed();
    // Still one row: an update rewrites the row of its id and adds none.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["version"], "2.0.0");
    EXPECT_EQ(rows[0]["enabled"], 1);
    EXPECT_TRUE(leftovers().empty());
}

// Every refusal leaves the plugins folder and the registry as they were: an installed
// version keeps working, nothing is written outside the plugins folder.
TEST_F(InstallTest, RefusedPackagesChangeNothing) {
    ZipBuilder good = package(manifest("keep", "1.0.0"));
    // This file is read again after each refusal, to show that the installed folder was not
    // emptied or half replaced.
    good.file("assets/a.txt", "a");
    ASSERT_EQ(install(good)["ok"], true);
    const json before = listed();

    json no_id = manifest("", "1");
    json version_number = manifest("keep", "1");
    // Replaces the text with a number: a version has to be text, and a number is answered like a
    // missing one.
    version_number["version"] = 2;
    json api2 = manifest("keep", "9.0.0");
    api2["apiVersion"] = 2;
    struct Case {
        const char* what;
        ZipBuilder zip;
        std::string error;  // exact, or a prefix when it ends in "："
    };
    // Lines and columns in the expected texts start at 1 and count characters. In {id: keep} the
    // fault is the i, column 2. In the one-line config ending in "[], }" it is the closing brace:
    // the two Chinese characters count as one column each, which puts the brace at 29, where
    // counting bytes would give 33. A file that does not parse is reported as step 1 of type
    // config; otherwise the number is that of the step at fault, as in the format case, where it
    // is 2.
    std::vector<Case> cases = {
        {"parent path", package(manifest("keep", "9")).file("../../escaped.txt", "x"), "解压失败："},
        {"absolute path", package(manifest("keep", "9")).file("/tmp/escaped.txt", "x"), "解压失败："},
        {"drive letter", package(manifest("keep", "9")).file("C:\\escaped.txt", "x"), "解压失败："},
        {"backslash parent", package(manifest("keep", "9")).file("a\\..\\..\\escaped.txt", "x"), "解压失败："},
        {"symbolic link", package(manifest("keep", "9")).symlink("assets/link", "/etc"), "解压失败："},
        {"encrypted", package(manifest("keep", "9")).encrypted("assets/s.txt", "s", "pw"), "解压失败："},
        {"no manifest", ZipBuilder().file("config.json", region_pipeline().dump()), "安装包缺少 manifest.json"},
        {"manifest not JSON", ZipBuilder().file("manifest.json", "{id: keep}").file("config.json", "{}"),
         "manifest.json 无效：第 1 行第 2 列有语法错误"},
        {"manifest with trailing text", ZipBuilder().file("manifest.json", manifest("keep", "9").dump() + "\n x").file("config.json", "{}"),
         "manifest.json 无效：第 2 行第 2 列有语法错误"},
        {"empty id", package(no_id), "manifest.json 无效（缺少 id / version）"},
        {"version as number", package(version_number), "manifest.json 无效（缺少 id / version）"},
        {"apiVersion 2", package(api2), "插件 apiVersion 2 过高，当前引擎仅支持 1"},
        {"no config", ZipBuilder().file("manifest.json", manifest("keep", "9").dump()), "安装包缺少 config.json"},
        {"config not JSON", ZipBuilder().file("manifest.json", manifest("keep", "9").dump()).file("config.json", "{steps"),
         "config.json 校验失败：步骤1(config)config.json 无效：第 1 行第 2 列有语法错误"},
        // An author's trailing comma, found where it stands (columns count characters).
        {"config with a trailing comma",
         ZipBuilder().file("manifest.json", manifest("keep", "9").dump())
             .file("config.json", "{\n  \"steps\": [\n    {\"type\": \"output\", \"sheet\": \"汇总\", \"columns\": [\"a\"]},\n  ]\n}"),
         "config.json 校验失败：步骤1(config)config.json 无效：第 4 行第 3 列有语法错误"},
        {"config with a comma after its last member",
         ZipBuilder().file("manifest.json", manifest("keep", "9").dump())
             .file("config.json", "{\"name\": \"区域\", \"steps\": [], }"),
         "config.json 校验失败：步骤1(config)config.json 无效：第 1 行第 29 列有语法错误"},
        // Settings of the wrong type are refused as such, not as missing.
        {"steps an object", package(manifest("keep", "9"), json::parse(R"({"steps":{"type":"output"}})")),
         "config.json 校验失败：步骤1(config)steps 类型错误：应为数组，实际是对象"},
        {"sheet a number", package(manifest("keep", "9"), json::parse(R"({"steps":[{"type":"output","sheet":123,"columns":["a"]}]})")),
         "config.json 校验失败：步骤1(output)output sheet 类型错误：应为文本，实际是整数 123"},
        {"sort by a text", package(manifest("keep", "9"), json::parse(R"({"steps":[{"type":"sort","by":"actual"},
            {"type":"output","sheet":"s","columns":["a"]}]})")),
         "config.json 校验失败：步骤1(sort)sort by 类型错误：应为数组，实际是文本 \"actual\""},
        {"desc a text", package(manifest("keep", "9"), json::parse(R"({"steps":[{"type":"sort","by":[{"field":"a","desc":"true"}]},
            {"type":"output","sheet":"s","columns":["a"]}]})")),
         "config.json 校验失败：步骤1(sort)sort by 第1项的 desc 类型错误：应为 true 或 false，实际是文本 \"true\""},
        {"digits a text", package(manifest("keep", "9"), json::parse(R"({"steps":[{"type":"output","sheet":"s","columns":["a"]},
            {"type":"format","fields":[{"field":"a","format":"num","digits":"2"}]}]})")),
         "config.json 校验失败：步骤2(format)format fields 第1项的 digits 类型错误：应为整数，实际是文本 \"2\""},
        {"broken pipeline", package(manifest("keep", "9"), json::parse(R"({"steps":[{"type":"output","sheet":"s","columns":["a"]},{"type":"group","by":[{"field":"a"}]}]})")),
         "config.json 校验失败：步骤2(group)group 缺少 aggs[]"},
        // An "assets" that is a file cannot be copied as a folder: the copy fails halfway.
        {"copy failure", package(manifest("keep", "9")).file("assets", "not a folder"), ""},
    };
    // The cases run one after another over the same installed plugin, so a refusal that did change
    // something would also show in the cases after it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        json reply = install(c.zip);
        EXPECT_EQ(reply["ok"], false);
        ASSERT_TRUE(reply["error"].is_string());
        std::string error = reply["error"];
        // The full-width colon takes three bytes in UTF-8, and index 2 is the last of them, the
        // one back() returns for a text ending in it. Such a text is compared as a prefix, an
        // empty one accepts whatever reason is given, and the rest must match exactly.
        if (c.error.empty()) EXPECT_FALSE(error.empty());
        else if (c.error.back() == "："[2]) EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        else EXPECT_EQ(error, c.error);
        EXPECT_EQ(listed(), before);
        EXPECT_EQ(slurp(plugin_dir("keep") / "assets" / "a.txt"), "a");
        EXPECT_EQ(json::parse(slurp(plugin_dir("keep") / "manifest.json"))["version"], "1.0.0");
        // A path climbing out with ".." could land at either level, depending on how deep the
        // unpacking folder lies, so both are looked at.
        EXPECT_FALSE(fs::exists(h.dir.root() / "escaped.txt"));
        EXPECT_FALSE(fs::exists(h.dir.data() / "escaped.txt"));
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(InstallTest, ApiVersionOnlyRefusesWholeNumbersAboveOne) {
    // Only an integer counts as a version too high: 2.0 is a floating-point value and "2" a text,
    // so both pass although the integer 2 is refused. The id stays the same, so from the second
    // round on these are updates.
    for (const json& api : {json(1), json(0), json(-3), json(2.0), json("2"), json(18446744073709551615ull)}) {
        json m = manifest("api", "1");
        m["apiVersion"] = api;
        EXPECT_EQ(install(package(m))["ok"], true) << api;
    }
}

TEST_F(InstallTest, AFailedFirstInstallLeavesNoFolderAndAFailedRegistrationKeepsTheOldVersion) {
    // With "assets" a file, the copy fails after the target folder was begun, and as no earlier
    // version exists the folder has to vanish entirely.
    EXPECT_EQ(install(package(manifest("fresh", "1")).file("assets", "file"))["ok"], false);
    EXPECT_FALSE(fs::exists(plugin_dir("fresh")));

    ASSERT_EQ(install(package(manifest("reg", "1.0.0")))["ok"], true);
    // The trigger fires on updates only, and it is added after version 1.0.0 has its row. The next
    // install therefore gets as far as registering and fails there, which forces the old folder to
    // be put back.
    h.open().exec("CREATE TRIGGER refuse BEFORE UPDATE ON plugins BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_EQ(install(package(manifest("reg", "2.0.0"))), json::parse(R"({"error": "插件登记失败", "ok": false})"));
    EXPECT_EQ(json::parse(slurp(plugin_dir("reg") / "manifest.json"))["version"], "1.0.0");
    EXPECT_EQ(listed()[0]["version"], "1.0.0");
    EXPECT_TRUE(leftovers().empty());
}

// Both ids become the folder name a_b. The second install is refused with the owner's id in the
// message, so the user can tell which plugin is in the way.
TEST_F(InstallTest, IdsThatShareAFolderNameCannotReplaceEachOther) {
    ASSERT_EQ(install(package(manifest("a.b", "1")))["ok"], true);
    json reply = install(package(manifest("a_b", "1")));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply["error"].get<std::string>().find("a.b"), std::string::npos);
    // plugin_dir gives the same folder for both ids, so the id inside the manifest is what tells
    // whose files these are.
    EXPECT_EQ(json::parse(slurp(plugin_dir("a.b") / "manifest.json"))["id"], "a.b");
    EXPECT_EQ(listed().size(), 1u);
}

// "a.b" is not installed but its folder name is that of the installed "a_b": the commands
// that name "a.b" answer so and leave "a_b" whole and runnable.
TEST_F(InstallTest, AnIdThatIsNotRegisteredTouchesNoOtherPlugin) {
    register_plugin_commands(*h.dispatcher, *h.services);
    platform::FakeDialogs dialogs;
    // plugin_update asks for its package through the dialog, so the answer stands in for the
    // user's choice of file.
    dialogs.answer = zip;
    h.services->provide<platform::Dialogs>(dialogs);
    ZipBuilder owner = package(manifest("a_b", "1.0.0"));
    owner.file("assets/a.txt", "a");
    ASSERT_EQ(install(owner)["ok"], true);
    const json not_installed = {{"error", "插件未安装"}, {"ok", false}};

    EXPECT_EQ(h.value("plugin_uninstall", {{"id", "a.b"}}), not_installed);
    // Running goes by the registered id, not by whether a folder is found: a_b's folder would
    // otherwise be run under the wrong id.
    EXPECT_EQ(h.value("plugin_run", {{"id", "a.b"}, {"period", "2025-06"}}), not_installed);
    EXPECT_EQ(h.value("plugin_run_weekly", {{"period", "2025-06"}, {"pluginId", "a.b"}}), not_installed);
    package(manifest("a.b", "2.0.0")).write(zip);
    // The empty default makes a reply without an error fail the prefix check below instead of
    // throwing.
    const std::string refused = h.value("plugin_update").value("error", "");
    EXPECT_EQ(refused.rfind("插件未安装：", 0), 0u) << refused;
    EXPECT_NE(refused.find("a_b"), std::string::npos) << refused;

    EXPECT_EQ(slurp(plugin_dir("a_b") / "assets" / "a.txt"), "a");
    EXPECT_EQ(json::parse(slurp(plugin_dir("a_b") / "manifest.json"))["version"], "1.0.0");
    json rows = listed();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], "a_b");
    // Files and row can both look right and the plugin still not run, so it is run once after the
    // refusals.
    EXPECT_EQ(h.value("plugin_run", {{"id", "a_b"}, {"period", "2025-06"}})["ok"], true);
    EXPECT_TRUE(leftovers().empty());

    // A registry from before shared folders were refused may hold both ids: uninstalling
    // one takes its row and leaves the folder to the plugin whose manifest it holds.
    auto c = h.open();
    // Writes the row directly, past the installer's check for a shared folder, which is how two
    // ids come to point at one folder here.
    ASSERT_TRUE(plugin::upsert_plugin(c, {{"id", "a.b"}, {"name", "a.b"}, {"version", "1"}}));
    EXPECT_EQ(h.value("plugin_uninstall", {{"id", "a.b"}}), kOk);
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_EQ(h.value("plugin_run", {{"id", "a_b"}, {"period", "2025-06"}})["ok"], true);
}

// When the installed folder cannot be moved aside (here: the place it would go is taken),
// an install or update over it is refused and the installed version goes on running.
TEST_F(InstallTest, AnUpdateWhoseOldFolderCannotBeMovedAsideIsRefused) {
    register_plugin_commands(*h.dispatcher, *h.services);
    ZipBuilder v1 = package(manifest("p", "1.0.0"));
    v1.file("assets/old.txt", "old");
    ASSERT_EQ(install(v1)["ok"], true);
    // The stamp ends the name of the folder the old version is moved to, .old-p-42, so choosing it
    // here lets the test occupy that name beforehand.
    const std::uint64_t stamp = 42;
    const fs::path taken = plugins_root() / ".old-p-42";
    // The subfolder matters: a rename may replace an empty folder, but not one that has something
    // in it.
    fs::create_directories(taken / "inside");

    ZipBuilder v2 = package(manifest("p", "2.0.0"));
    v2.file("assets/new.txt", "new");
    v2.write(zip);
    for (const char* what : {"install", "update"}) {
        SCOPED_TRACE(what);
        // Each round unpacks into a work folder of its own, so the second does not meet files left
        // by the first.
        const fs::path work = h.dir.root() / (std::string("work-") + what);
        // Called below install_plugin_package because the stamp and the origin have to be chosen
        // here. The first round passes "market", so the later check for "local" shows that the
        // refusal left the origin alone too.
        json reply = plugin::extract_and_install_plugin(zip, work / "extracted", stamp, *h.db,
                                                        what == std::string("install") ? "market" : "local");
        EXPECT_EQ(reply["ok"], false);
        const std::string error = reply.value("error", "");
        EXPECT_EQ(error.rfind("无法移开已安装的版本，插件未更新：", 0), 0u) << error;
        EXPECT_EQ(json::parse(slurp(plugin_dir("p") / "manifest.json"))["version"], "1.0.0");
        EXPECT_EQ(slurp(plugin_dir("p") / "assets" / "old.txt"), "old");
        // No mixture either: no file of the new version may have been copied in before the move
        // was found impossible.
        EXPECT_FALSE(fs::exists(plugin_dir("p") / "assets" / "new.txt"));
        EXPECT_EQ(listed()[0]["version"], "1.0.0");
        EXPECT_EQ(listed()[0]["origin"], "local");
        EXPECT_EQ(h.value("plugin_run", {{"id", "p"}, {"period", "2025-06"}})["ok"], true);
    }
    // The folder in the way is not the installer's, so clearing it to make room would be wrong;
    // its content must still be there.
    EXPECT_TRUE(fs::exists(taken / "inside"));
}

TEST_F(InstallTest, AMissingPackageCreatesNothing) {
    // An empty path gets the same answer as a path to nothing.
    for (const std::string& path : {std::string(), (h.dir.root() / "nope.zip").string()}) {
        EXPECT_EQ(install_plugin_package(*h.db, path), json::parse(R"({"error": "安装包不存在", "ok": false})"));
    }
    // The package is looked for before anything is prepared, so not even the plugins folder exists
    // afterwards.
    EXPECT_FALSE(fs::exists(plugins_root()));
}

// A package or plugin folder whose manifest.json or config.json is a folder reads as a damaged
// file: the install or run answers its refusal, nothing is left behind, and the database goes
// on serving every later command.
TEST_F(InstallTest, FilesThatAreFoldersAreRefusedAndTheDatabaseStaysUsable) {
    register_plugin_commands(*h.dispatcher, *h.services);
    // Needed for db_get_all, which shows after each refusal that the database still answers and
    // that its content is unchanged.
    register_records_commands(*h.dispatcher, *h.services);
    platform::FakeDialogs dialogs;
    dialogs.answer = zip;
    h.services->provide<platform::Dialogs>(dialogs);
    const json all_before = h.value("db_get_all");
    ASSERT_EQ(all_before["ok"], true);
    struct Case {
        const char* what;
        ZipBuilder zip;
        std::string error;  // a prefix when it ends in "："
    };
    // A manifest.json that is a folder counts as invalid, not as absent: the text differs from the
    // one for a package without a manifest. Whether the folder has something in it makes no
    // difference.
    std::vector<Case> cases = {
        {"manifest a folder", ZipBuilder().folder("manifest.json/").file("manifest.json/x", "{}").file("config.json", region_pipeline().dump()),
         "manifest.json 无效（缺少 id / version）"},
        {"manifest an empty folder", ZipBuilder().folder("manifest.json/").file("config.json", region_pipeline().dump()),
         "manifest.json 无效（缺少 id / version）"},
        {"config a folder", ZipBuilder().file("manifest.json", manifest("f", "1").dump()).folder("config.json/").file("config.json/x", "{}"),
         "config.json 校验失败："},
        // The system's "Not a directory" reaches nobody bare.
        {"assets a file", package(manifest("f", "1")).file("assets", "x"), "复制插件文件失败：安装包中的 assets 不是文件夹"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.zip.write(zip);
        // Both commands take the package from the dialog and must give the same refusal, also when
        // the plugin to update was never installed.
        for (const char* command : {"plugin_import_local", "plugin_update"}) {
            json reply = h.value(command);
            EXPECT_EQ(reply["ok"], false);
            std::string error = reply.value("error", "");
            if (c.error.back() == "："[2]) EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            else EXPECT_EQ(error, c.error);
            EXPECT_EQ(h.value("db_get_all"), all_before);
            EXPECT_TRUE(leftovers().empty());
        }
    }
    // Checked apart from db_get_all, whose reply does not cover the plugin registry: it stays
    // equal to the first snapshot below, even with "later" installed.
    EXPECT_EQ(h.value("plugin_list")["list"], json::array());

    // An installed plugin whose files became folders runs as a damaged one, naming the file.
    for (const char* file : {"manifest.json", "config.json"}) {
        SCOPED_TRACE(file);
        ZipBuilder good = package(manifest("later", "1"));
        // Written to the path the dialogs hand out, so the import and the later update install the
        // same package.
        good.write(zip);
        ASSERT_EQ(h.value("plugin_import_local")["ok"], true);
        // The file has to go first, since a folder cannot be created under a name that a file
        // holds.
        fs::remove(plugin_dir("later") / file);
        fs::create_directories(plugin_dir("later") / file);
        EXPECT_EQ(h.value("plugin_run", {{"id", "later"}, {"period", "2025-06"}}),
                  json({{"ok", false},
                        {"error", "插件未安装或文件损坏：“" + (plugin_dir("later") / file).string() + "”不是普通文件，未读取"}}));
        EXPECT_EQ(h.value("db_get_all"), all_before);
        // Installing over it again works: its folder reads as belonging to nobody else.
        ASSERT_EQ(h.value("plugin_update")["ok"], true);
    }
}

// A kill in the middle of an update leaves the previous version aside, a partial copy and
// temporary entries; the next start puts the previous version back and clears the rest.
TEST_F(InstallTest, AnUpdateCutShortIsMendedAtTheNextStart) {
    // Two plugins for the two outcomes: "kept" loses its folder and needs its backup back, while
    // "done" is whole and its backup is surplus.
    ZipBuilder v1 = package(manifest("kept", "1.0.0"));
    v1.file("assets/a.txt", "a");
    ASSERT_EQ(install(v1)["ok"], true);
    ASSERT_EQ(install(package(manifest("done", "1.0.0")))["ok"], true);
    const fs::path root = plugins_root();
    struct Case {
        const char* what;
        // Builds by hand the state on disk that a kill at that moment would leave behind.
        std::function<void()> cut;
        std::string kept_version, done_version;
    };
    // Moves the installed folder to the name an update gives it, made of the prefix, the id and a
    // stamp.
    auto aside = [&](const char* id, const char* stamp) {
        fs::rename(plugin_dir(id), root / (std::string(".old-") + id + "-" + stamp));
    };
    const Case cases[] = {
        {"killed while copying: no manifest yet",
         [&] {
             // The new folder has config.json but no manifest.json, and that marks the copy as
             // unfinished: it has to give way to the version set aside.
             aside("kept", "1700000000001");
             fs::create_directories(plugin_dir("kept") / "assets");
             std::ofstream(plugin_dir("kept") / "config.json") << "{";
         },
         "1.0.0", "1.0.0"},
        {"killed right after moving the old folder aside", [&] { aside("kept", "1700000000002"); }, "1.0.0", "1.0.0"},
        {"killed before removing a backup whose copy completed",
         [&] {
             // Here the installed folder has its manifest, so the copy beside it is only removed
             // and must not replace it.
             fs::copy(plugin_dir("done"), root / ".old-done-1700000000003", fs::copy_options::recursive);
         },
         "1.0.0", "1.0.0"},
        {"killed while unpacking a download",
         [&] {
             fs::create_directories(root / ".install-tmp-1700000000004" / "extracted" / "a" / "b");
             std::ofstream(root / ".dl-1700000000004.zip") << "PK";
         },
         "1.0.0", "1.0.0"},
    };
    // Provided before the commands are registered, so that the clean-up they add for the program's
    // start lands in this object and can be run again for each case.
    core::SetupHooks setup;
    h.services->provide(setup);
    register_plugin_commands(*h.dispatcher, *h.services);
    // The cases build on one another: each starts from what the last mending left, so both plugins
    // must come out whole every time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.cut();
        // Makes sure the cut did leave something, since otherwise the check after the mending
        // would prove nothing.
        EXPECT_FALSE(leftovers().empty());
        setup.run_all();  // what the next start runs before any command
        EXPECT_TRUE(leftovers().empty());
        EXPECT_EQ(json::parse(slurp(plugin_dir("kept") / "manifest.json"))["version"], c.kept_version);
        // The asset is in the backup but not in the partial copy, so reading it shows that the
        // whole folder came back.
        EXPECT_EQ(slurp(plugin_dir("kept") / "assets" / "a.txt"), "a");
        EXPECT_EQ(json::parse(slurp(plugin_dir("done") / "manifest.json"))["version"], c.done_version);
        EXPECT_EQ(h.value("plugin_run", {{"id", "kept"}, {"period", "2025-06"}})["ok"], true);
    }
}

// An uninstall while an install or update of the plugin is held at each of its steps is
// refused with the reason and changes nothing; the installation then ends as if alone: the
// plugin listed at the new version, runnable, and on disk as that one version.
TEST_F(InstallTest, UninstallDuringAnInstallIsRefusedAndChangesNothing) {
    register_plugin_commands(*h.dispatcher, *h.services);
    // Shared by the test and the installing thread. The stage and both flags are read and written
    // under the mutex, and the one condition variable serves both directions: reached wakes the
    // test, released wakes the installation.
    struct Hold {
        std::mutex m;
        std::condition_variable cv;
        std::string stage;  // where to hold
        bool reached = false, released = false;
    } hold;
    // Whatever happens below, the hook is taken away and a held installation let go.
    struct Release {
        Hold& hold;
        ~Release() {
            // The hook goes before the release, so an installation let go here does not stop again
            // at a later step.
            plugin::set_install_checkpoint(nullptr);
            std::lock_guard<std::mutex> g(hold.m);
            hold.released = true;
            hold.cv.notify_all();
        }
    } release_at_end{hold};
    // Runs on whichever thread is installing. Steps other than the chosen one pass straight
    // through; at the chosen one it reports its arrival and sleeps, giving up the mutex so that
    // the test can set released.
    plugin::set_install_checkpoint([&](std::string_view stage) {
        std::unique_lock<std::mutex> g(hold.m);
        if (stage != hold.stage) return;
        hold.reached = true;
        hold.cv.notify_all();
        hold.cv.wait(g, [&] { return hold.released; });
    });
    struct Case {
        const char* stage;
        bool update;  // over version 1, else a first install
    };
    // The two steps are tried without and with an installed version, as only an update has old
    // files that an uninstall could remove meanwhile.
    const Case cases[] = {{"expand", false}, {"copy", false}, {"expand", true}, {"copy", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + (c.update ? ", update" : ", first install"));
        if (c.update) {
            ZipBuilder v1 = package(manifest("p", "1.0.0"));
            v1.file("assets/old.txt", "old");
            // This install passes the hook as well, on the test's own thread. It is not held
            // because released is still true from the round before, so a first round with update
            // set would wait here forever.
            ASSERT_EQ(install(v1)["ok"], true);
        }
        ZipBuilder v2 = package(manifest("p", "2.0.0"));
        v2.file("assets/new.txt", "new");
        v2.write(zip);
        {
            // The reset comes after version 1 is in place and before the second installation
            // starts: earlier it would stop the install above, later it could wipe out an arrival
            // already reported.
            std::lock_guard<std::mutex> g(hold.m);
            hold.stage = c.stage;
            hold.reached = hold.released = false;
        }
        // The async policy is required: a deferred task would not start until get(), and the wait
        // below would never see the step reached.
        std::future<json> installing =
            std::async(std::launch::async, [&] { return install_plugin_package(*h.db, zip.string()); });
        // Declared after the future, so it runs first: a held installation is let go before
        // the future waits for it.
        struct LetGoAtEnd {
            Hold& hold;
            ~LetGoAtEnd() {
                std::lock_guard<std::mutex> g(hold.m);
                hold.released = true;
                hold.cv.notify_all();
            }
        } let_go_at_end{hold};
        {
            std::unique_lock<std::mutex> g(hold.m);
            // If the wait fails, the assertion leaves the test at this point, and the guard above
            // lets the installation finish.
            ASSERT_TRUE(hold.cv.wait_for(g, std::chrono::minutes(5), [&] { return hold.reached; }));  // hang guard
        }
        // Paths only, sorted because the order of a directory walk is not fixed. The list includes
        // the installation's temporary entries, so an uninstall that cleared those would be
        // noticed.
        auto files = [] {
            std::vector<std::string> out;
            for (auto& e : fs::recursive_directory_iterator(plugins_root())) out.push_back(e.path().string());
            std::sort(out.begin(), out.end());
            return out;
        };
        // Reads the registry while the installation is held, so neither step may keep the database
        // locked, or the test would hang here.
        const json before = listed();
        const auto files_before = files();
        // The refusal has to come at once. An uninstall that waited for the installation would
        // never return, as the release comes only after this call.
        EXPECT_EQ(h.value("plugin_uninstall", {{"id", "p"}}),
                  json::parse(R"({"error": "插件正在安装或更新，请稍后再试", "ok": false})"));
        EXPECT_EQ(listed(), before);
        EXPECT_EQ(files(), files_before);
        {
            std::lock_guard<std::mutex> g(hold.m);
            hold.released = true;
        }
        hold.cv.notify_all();
        // Waits for the installation to end and rethrows whatever it threw, so a crash in that
        // thread shows up as a failure here.
        const json installed = installing.get();
        EXPECT_EQ(installed["plugin"]["version"], "2.0.0") << installed;

        json rows = listed();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["version"], "2.0.0");
        EXPECT_EQ(h.value("plugin_run", {{"id", "p"}, {"period", "2025-06"}})["ok"], true);
        EXPECT_EQ(json::parse(slurp(plugin_dir("p") / "manifest.json"))["version"], "2.0.0");
        EXPECT_EQ(slurp(plugin_dir("p") / "assets" / "new.txt"), "new");
        EXPECT_FALSE(fs::exists(plugin_dir("p") / "assets" / "old.txt"));
        EXPECT_TRUE(leftovers().empty());
        // Once the installation is over, the uninstall goes through.
        EXPECT_EQ(h.value("plugin_uninstall", {{"id", "p"}}), kOk);
        // The uninstall also resets the scene: the next round starts with neither folder nor row,
        // as a first install requires.
        EXPECT_FALSE(fs::exists(plugin_dir("p")));
        EXPECT_EQ(listed(), json::array());
    }
}

// A link at the plugins folder's name is removed, never followed: installing, downloading
// and uninstalling write and remove nothing outside the data folder.
TEST_F(InstallTest, ALinkAtThePluginsFolderIsReplacedAndNothingOutsideIsTouched) {
    const fs::path outside = h.dir.root() / "elsewhere";
    // The outside folder has a "p" of its own, the id used below, so following the link would
    // overwrite or delete exactly this file.
    fs::create_directories(outside / "p");
    std::ofstream(outside / "p" / "manifest.json") << "not the program's";
    auto link_root = [&] {
        // remove_all on a link takes away the link and not what it points to, and it clears a real
        // plugins folder just as well, so this can be called again after an install.
        fs::remove_all(plugins_root());
        // The parent must exist for the link to be created, and before the first install it may
        // not.
        fs::create_directories(plugins_root().parent_path());
        fs::create_directory_symlink(outside, plugins_root());
    };
    // Compares the full list of paths as well as the content, so an added file is caught like a
    // changed or deleted one. The last check shows that the link itself is gone.
    auto outside_untouched = [&] {
        std::vector<std::string> there;
        for (auto& e : fs::recursive_directory_iterator(outside)) there.push_back(e.path().lexically_relative(outside).string());
        EXPECT_EQ(there, (std::vector<std::string>{"p", "p/manifest.json"}));
        EXPECT_EQ(slurp(outside / "p" / "manifest.json"), "not the program's");
        EXPECT_FALSE(fs::is_symlink(plugins_root()));
    };
    link_root();
    ASSERT_EQ(install(package(manifest("p", "1.0.0")))["ok"], true);
    outside_untouched();
    EXPECT_EQ(json::parse(slurp(plugin_dir("p") / "manifest.json"))["version"], "1.0.0");

    // The row of "p" is still registered from the install above, so the uninstall goes on to the
    // folder instead of stopping at an unknown id.
    link_root();
    EXPECT_EQ(plugin::plugin_uninstall(*h.db, "p"), kOk);
    outside_untouched();
}

// ASCII letters, digits, "-" and "_" stay; every other character becomes one underscore, however
// many bytes it has. In "周报 1.0/x" the two characters and the blank give three, the dot and the
// slash one each: ___1_0_x. A byte that is not valid UTF-8 counts as one character, and ".." turns
// into an ordinary name that cannot climb out of the folder. Different ids can thus meet in one
// folder name, as the last line shows, and the installer has to check for that.
TEST(PluginIds, SanitizedFolderNames) {
    EXPECT_EQ(plugin::sanitize_plugin_id("周报-A"), "__-A");
    EXPECT_EQ(plugin::sanitize_plugin_id("周报 1.0/x"), "___1_0_x");
    EXPECT_EQ(plugin::sanitize_plugin_id("Ab-9_z"), "Ab-9_z");
    EXPECT_EQ(plugin::sanitize_plugin_id(".."), "__");
    EXPECT_EQ(plugin::sanitize_plugin_id("😀\xff"), "__");
    for (const char* id : {"a.b", "a b", "a_b"}) EXPECT_EQ(plugin::sanitize_plugin_id(id), "a_b");
}

// The same fixture under another name, for tests that are about the registry more than about
// packages.
class RegistryTest : public InstallTest {};

TEST_F(RegistryTest, ListingReadsRowsLeniently) {
    // Rows are written with plain SQL because the installer would not produce values like these.
    auto c = h.open();
    c.exec(R"(INSERT INTO plugins (id, name, version, enabled, config, installed_at) VALUES
                ('five', 'F', '1', 5, '{}', '2025-01-03 00:00:00'),
                ('empty', 'E', '1', 1, '', '2025-01-02 00:00:00'),
                ('bad', 'B', '1', 1, '{x', '2025-01-01 00:00:00'),
                ('blobname', X'41', '1', 1, '{}', '2025-01-04 00:00:00'),
                ('textenabled', 'T', '1', 'yes', '{}', '2025-01-05 00:00:00');)");
    // Settings that no longer parse are a failed read, never a plugin without settings.
    EXPECT_EQ(plugin::plugin_list(*h.db), json({{"error", "数据库文件已损坏（插件「bad」已保存的设置无法解析）"}, {"ok", false}}));
    // One row with damaged settings fails the whole listing, so it has to go before the other rows
    // can be seen.
    c.exec("DELETE FROM plugins WHERE id = 'bad'");
    json rows = listed();
    // Two of the four remaining rows are listed: the one whose name is a blob and the one whose
    // enabled is a text are left out without an error.
    ASSERT_EQ(rows.size(), 2u);
    // Newest installation first: January 3 comes before January 2.
    EXPECT_EQ(rows[0]["id"], "five");
    // Any stored integer is passed on as it is, not reduced to 0 or 1.
    EXPECT_EQ(rows[0]["enabled"], 5);
    EXPECT_EQ(rows[0]["config"], json::object());
    EXPECT_EQ(rows[1]["id"], "empty");
    // Empty settings are not damage: they are listed as null, unlike the cut-off text that failed
    // the listing.
    EXPECT_TRUE(rows[1]["config"].is_null());
    EXPECT_EQ(plugin::plugin_toggle(*h.db, "five", false), kOk);
    EXPECT_EQ(listed()[0]["enabled"], 0);
    // Switching an id that is not registered changes no row and still answers ok, whereas
    // uninstalling one is an error.
    EXPECT_EQ(plugin::plugin_toggle(*h.db, "nobody", true), kOk);
}

TEST_F(RegistryTest, UninstallRemovesFolderAndRowAndRefusesAnEmptyId) {
    ASSERT_EQ(install(package(manifest("gone", "1")))["ok"], true);
    ASSERT_EQ(install(package(manifest("stays", "1")))["ok"], true);
    // An empty id gets an answer of its own, different from that for an unknown id, and must not
    // remove any folder.
    EXPECT_EQ(plugin::plugin_uninstall(*h.db, ""), json::parse(R"({"error": "卸载失败", "ok": false})"));
    EXPECT_TRUE(fs::exists(plugin_dir("gone")));
    EXPECT_EQ(plugin::plugin_uninstall(*h.db, "gone"), kOk);
    EXPECT_FALSE(fs::exists(plugin_dir("gone")));
    // The neighbour has to survive too: only the folder of the given id is removed.
    EXPECT_TRUE(fs::exists(plugin_dir("stays") / "manifest.json"));
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(plugin::plugin_uninstall(*h.db, "never-installed"), json::parse(R"({"error": "插件未安装", "ok": false})"));
}

TEST_F(RegistryTest, CommandsRecreateAMissingTable) {
    // Dropped over a separate connection, as if the database had come without the table; the
    // listing then answers with an empty list, not with an error.
    h.open().exec("DROP TABLE plugins");
    EXPECT_EQ(plugin::plugin_list(*h.db), json::parse(R"({"list": [], "ok": true})"));
    EXPECT_EQ(listed(), json::array());
}

}  // namespace
}  // namespace quorin::test
