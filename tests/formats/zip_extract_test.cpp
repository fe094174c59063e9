// The package extractor: what lands where, and every way an archive may try to write
// outside its folder, hide behind a link or a password, or inflate past its cap; and the
// folder swap that puts a package in place.
#include "formats/zip_extract.hpp"
#include "formats/folder_copy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/harness.hpp"
#include "support/zip_builder.hpp"

namespace fs = std::filesystem;
using quorin::formats::expand_zip_archive;
using quorin::test::ZipBuilder;

namespace {

// A missing file reads as an empty string, so comparing with non-empty text also proves the file
// exists. An empty file needs its own existence check, as zero.txt gets below.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts files and folders at every depth. A folder that was never created counts as 0, so a
// refusal may leave the destination either absent or empty.
std::size_t count_entries(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

class ZipExtractTest : public ::testing::Test {
protected:
    quorin::test::TempDataDir tmp;
    // These paths are built from tmp, so tmp must stay declared above them: members are
    // initialised in declaration order.
    fs::path zip = tmp.root() / "pkg.zip";
    // Two levels below the root and not created here: an entry that climbs one level would land in
    // "out", still inside the temporary folder, where a test can look for it.
    fs::path dest = tmp.root() / "out" / "extracted";
    fs::path outside = tmp.root() / "outside";
    void SetUp() override { fs::create_directories(outside); }
};

TEST_F(ZipExtractTest, WritesTheTreeWithBackslashNamesAsFolders) {
    // The PNG bytes carry an explicit length of 6 because they contain a NUL; built from the bare
    // literal, the string would stop after four bytes.
    ZipBuilder()
        .file("manifest.json", R"({"id":"a"})")
        .file("pkg\\assets\\a.txt", "alpha")
        .folder("empty/")
        .file("./dot.txt", "d")
        .file("资产/图.png", std::string("\x89PNG\0\x01", 6))
        .file("zero.txt", "")
        .write(zip);
    // An empty optional means success; otherwise it holds the message. The cap, 1 << 20, is
    // 1,048,576 bytes.
    ASSERT_EQ(expand_zip_archive(zip, dest, 1 << 20), std::nullopt);
    EXPECT_EQ(slurp(dest / "manifest.json"), R"({"id":"a"})");
    EXPECT_EQ(slurp(dest / "pkg" / "assets" / "a.txt"), "alpha");
    EXPECT_TRUE(fs::is_directory(dest / "empty"));
    EXPECT_EQ(slurp(dest / "dot.txt"), "d");
    EXPECT_EQ(slurp(dest / "资产" / "图.png"), std::string("\x89PNG\0\x01", 6));
    EXPECT_TRUE(fs::is_regular_file(dest / "zero.txt"));
    EXPECT_EQ(fs::file_size(dest / "zero.txt"), 0u);
}

// Each archive starts with a harmless entry: the refusal must come before anything is
// written, so the destination stays empty and nothing appears outside it.
std::string nested(int levels) {
    // nested(2) gives "d/d/". The trailing slash lets the result serve as a folder entry or as the
    // prefix of a file name.
    std::string name;
    for (int i = 0; i < levels; ++i) name += "d/";
    return name;
}

ZipBuilder many_entries(int n) {
    ZipBuilder z;
    // Names run from "0" to n - 1 and the contents are empty, so the byte total stays 0 and only
    // the number of entries can trip a limit.
    for (int i = 0; i < n; ++i) z.file(std::to_string(i), "");
    return z;
}

TEST_F(ZipExtractTest, SixtyFourFolderLevelsAreWritten) {
    // The deepest level still accepted, reached both ways: by a file inside 64 folders, whose own
    // name does not count as a level, and by a folder entry that is itself the 64th. That folder
    // entry comes after the file, so its folder may already exist.
    ZipBuilder().file(nested(64) + "x.txt", "x").folder(nested(64)).write(zip);
    ASSERT_EQ(expand_zip_archive(zip, dest, 1 << 20), std::nullopt);
    EXPECT_EQ(slurp(dest / nested(64) / "x.txt"), "x");
}

TEST_F(ZipExtractTest, RefusesUnsafeArchivesBeforeWritingAnything) {
    struct Case {
        const char* what;
        ZipBuilder zip;
        std::uint64_t cap;
        const char* reason;
    };
    // In the total case each file of 600 bytes fits under 1000 and only the sum, 1200, exceeds it.
    // The 65-level cases sit one past the accepted depth, and 100001 entries one past the accepted
    // count.
    std::vector<Case> cases = {
        {"parent folder", ZipBuilder().file("ok.txt", "1").file("../evil.txt", "x"), 1 << 20, "越出目标文件夹"},
        {"parent inside a path", ZipBuilder().file("ok.txt", "1").file("a/../../evil.txt", "x"), 1 << 20, "越出目标文件夹"},
        {"parent with backslashes", ZipBuilder().file("ok.txt", "1").file("a\\..\\..\\evil.txt", "x"), 1 << 20,
         "越出目标文件夹"},
        {"absolute path", ZipBuilder().file("ok.txt", "1").file("/tmp/evil.txt", "x"), 1 << 20, "绝对路径"},
        {"absolute with backslash", ZipBuilder().file("ok.txt", "1").file("\\evil.txt", "x"), 1 << 20, "绝对路径"},
        {"drive letter", ZipBuilder().file("ok.txt", "1").file("C:/evil.txt", "x"), 1 << 20, "盘符"},
        {"drive-relative", ZipBuilder().file("ok.txt", "1").file("d:evil.txt", "x"), 1 << 20, "盘符"},
        {"symbolic link", ZipBuilder().file("ok.txt", "1").symlink("link", "/etc/passwd"), 1 << 20, "符号链接"},
        {"encrypted entry", ZipBuilder().file("ok.txt", "1").encrypted("secret.txt", "s", "pw"), 1 << 20, "已加密"},
        {"over the cap", ZipBuilder().file("ok.txt", "1").file("big.bin", std::string(2000, 'z')), 1000, "上限"},
        {"over the cap in total", ZipBuilder().file("a.bin", std::string(600, 'a')).file("b.bin", std::string(600, 'b')),
         1000, "1000 字节 上限"},
        {"more than 100,000 entries", many_entries(100001), 1 << 20, "条目数 100001 超过 100000 个上限"},
        {"a file 65 folders deep", ZipBuilder().file("ok.txt", "1").file(nested(65) + "x.txt", "x"), 1 << 20,
         "文件夹层级超过 64 层"},
        {"a folder 65 deep", ZipBuilder().file("ok.txt", "1").folder(nested(65)), 1 << 20, "文件夹层级超过 64 层"},
        {"folders 2,100 deep", ZipBuilder().file("ok.txt", "1").file(nested(2100) + "x.txt", "x"), 1 << 20,
         "文件夹层级超过 64 层"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what an earlier case may have left, so the count below speaks for this archive
        // alone.
        fs::remove_all(dest);
        c.zip.write(zip);
        auto error = expand_zip_archive(zip, dest, c.cap);
        ASSERT_TRUE(error.has_value());
        // rfind with position 0 matches only at the start, so this checks the common prefix; the
        // next check looks for the specific reason anywhere in the message.
        EXPECT_EQ(error->rfind("解压失败：", 0), 0u) << *error;
        EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
        EXPECT_EQ(count_entries(dest), 0u);
        EXPECT_EQ(count_entries(outside), 0u);
        // From out/extracted, "../evil.txt" and "a/../../evil.txt" both resolve to this path,
        // which neither count above would see.
        EXPECT_FALSE(fs::exists(tmp.root() / "out" / "evil.txt"));
    }
}

TEST_F(ZipExtractTest, StopsAnEntryThatInflatesPastWhatItDeclares) {
    // 4 MB of zeros deflates to a few KB; the headers claim 100 bytes.
    std::string bomb = quorin::test::with_declared_size(ZipBuilder().file("bomb.bin", std::string(4 << 20, '\0')).bytes(), 100);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // extractor opens the file.
    std::ofstream(zip, std::ios::binary) << bomb;
    // The declared 100 bytes fit well under the cap, so a check of declared sizes against it would
    // let this archive through; the real output has to be measured too.
    auto error = expand_zip_archive(zip, dest, 1 << 20);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->rfind("解压失败：", 0), 0u) << *error;
    // Whatever was written stays within the declared size, far below what the data holds.
    if (fs::exists(dest / "bomb.bin")) {
        EXPECT_LE(fs::file_size(dest / "bomb.bin"), 100u);
    }
}

TEST_F(ZipExtractTest, RefusesAnEntryShorterThanItDeclares) {
    // The data holds 5 bytes while the headers claim 50: a short result must be an error, not a
    // silently truncated file.
    std::string shortened = quorin::test::with_declared_size(ZipBuilder().file("a.txt", "hello").bytes(), 50);
    std::ofstream(zip, std::ios::binary) << shortened;
    auto error = expand_zip_archive(zip, dest, 1 << 20);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->rfind("解压失败：", 0), 0u) << *error;
}

TEST_F(ZipExtractTest, NeverFollowsALinkAlreadyInTheDestination) {
    fs::create_directories(dest);
    // Followed, this link would turn assets/x.txt into outside/x.txt. It covers a link in the
    // middle of a path; config.json below covers a link as the last part.
    fs::create_directory_symlink(outside, dest / "assets");
    std::ofstream(outside / "target.txt") << "keep";
    fs::create_symlink(outside / "target.txt", dest / "config.json");

    ZipBuilder().file("assets/x.txt", "x").write(zip);
    auto error = expand_zip_archive(zip, dest, 1 << 20);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->rfind("解压失败：", 0), 0u);

    // Replaces the first archive but keeps the destination, so the config.json link is still in
    // place.
    ZipBuilder().file("config.json", "overwritten").write(zip);
    error = expand_zip_archive(zip, dest, 1 << 20);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->rfind("解压失败：", 0), 0u);

    EXPECT_FALSE(fs::exists(outside / "x.txt"));
    // Opening the link for writing would have truncated or replaced this text even though the
    // entry's name stays inside the destination.
    EXPECT_EQ(slurp(outside / "target.txt"), "keep");
}

TEST_F(ZipExtractTest, AnswersForFilesThatAreNoArchive) {
    std::ofstream(zip) << "not a zip at all";
    // A file with the wrong content and a path that does not exist must give the same opening
    // message.
    for (const fs::path& p : {zip, tmp.root() / "missing.zip"}) {
        auto error = expand_zip_archive(p, dest, 1 << 20);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->rfind("解压失败：无法打开压缩包", 0), 0u) << *error;
    }
    // Stricter than an empty folder: the destination must not even be created when the archive
    // cannot be opened.
    EXPECT_FALSE(fs::exists(dest));
}

}  // namespace

namespace {

// The swap an installer makes: a way back that works, a stuck one that says so, and the
// errors of putting back or clearing away that reach the caller.
TEST(FolderSwapTest, RestoreAndCommitAnswerWhatFailed) {
    quorin::test::TempDataDir tmp;
    const fs::path target = tmp.root() / "plugin", backup = tmp.root() / ".old-plugin";
    // Recreates the target if the swap has moved it away, and overwrites v.txt if it is still
    // there.
    auto fill = [&](const char* text) {
        fs::create_directories(target);
        std::ofstream(target / "v.txt") << text;
    };

    fill("old");
    {
        // The blocks share one target and run in order: this one ends with "old" back in place,
        // which the next swap then puts aside.
        quorin::formats::FolderSwap swap(target, backup);
        ASSERT_TRUE(swap.existed());
        ASSERT_FALSE(swap.stuck());
        fill("new");
        // restore() and commit() return an error code, so false means that nothing failed.
        EXPECT_FALSE(swap.restore());
        EXPECT_EQ(slurp(target / "v.txt"), "old");
        EXPECT_FALSE(fs::exists(backup));
    }
    {
        quorin::formats::FolderSwap swap(target, backup);
        fill("new");
        // Committing keeps the new folder and removes the one put aside, so the backup path is
        // free for the next swap.
        EXPECT_FALSE(swap.commit());
        EXPECT_EQ(slurp(target / "v.txt"), "new");
        EXPECT_FALSE(fs::exists(backup));
    }
    {
        // The old folder is gone from where it was put aside: the way back fails, loudly.
        quorin::formats::FolderSwap swap(target, backup);
        fs::remove_all(backup);
        fill("new");
        EXPECT_TRUE(swap.restore() == std::errc::no_such_file_or_directory);
    }
    {
        // The place aside is taken by a folder with content: nothing moves, and restore()
        // does not pretend it put anything back.
        fill("new");
        // The inner folder makes the backup path non-empty, so the target cannot simply be renamed
        // over it.
        fs::create_directories(backup / "inside");
        quorin::formats::FolderSwap swap(target, backup);
        EXPECT_TRUE(swap.stuck());
        EXPECT_TRUE(swap.error());
        // A stuck swap moved nothing, so restore() repeats the error from construction, and the
        // target keeps its content.
        EXPECT_EQ(swap.restore(), swap.error());
        EXPECT_EQ(slurp(target / "v.txt"), "new");
    }
}

}  // namespace
