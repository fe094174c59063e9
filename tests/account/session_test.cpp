// The sign-in session file: where it lives, what loading accepts, the bytes and mode it
// is written with, and failures that are swallowed.
#include "account/session.hpp"

#include <sys/stat.h>

#include "account_fixture.hpp"
#include "core/paths.hpp"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using namespace quorin::account;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(SessionFile, LivesInTheDataFolder) {
    TempDataDir dir;
    EXPECT_EQ(auth_session_path(), dir.data() / "auth_session.json");
    EXPECT_FALSE(fs::exists(dir.data()));  // computing the path creates nothing
}

TEST(SessionFile, LoadAcceptsAnyJsonAndNothingElse) {
    TempDataDir dir;
    ASSERT_TRUE(core::ensure_private_dir(dir.data()));
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<json> expected;
    };
    const std::vector<Case> cases = {
        {"object", R"({"token":"a","user":null})", json{{"token", "a"}, {"user", nullptr}}},
        {"array", "[1,2]", json{1, 2}},
        {"bare string", R"("tok")", json("tok")},
        {"number token", R"({"token":5})", json{{"token", 5}}},
        {"with byte-order mark", "\xEF\xBB\xBF{\"token\":\"b\"}", json{{"token", "b"}}},
        {"not JSON", "token=abc", std::nullopt},
        {"empty", "", std::nullopt},
        {"not UTF-8", "{\"token\":\"\xff\xfe\"}", std::nullopt},
        {"nested past the stack", std::string(300000, '[') + std::string(300000, ']'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(core::atomic_write(auth_session_path(), c.bytes, nullptr, 0600));
        EXPECT_EQ(load_auth_session(), c.expected);
    }
    fs::remove(auth_session_path());
    EXPECT_EQ(load_auth_session(), std::nullopt);
}

TEST(SessionFile, SaveWritesCompactSortedBytesPrivately) {
    TempDataDir dir;
    // The data folder does not exist yet: the first save creates it, private.
    json value = {{"user", {{"nickname", "小王"}, {"account", "13800000000"}}}, {"token", "t"}, {"refreshToken", ""}};
    EXPECT_TRUE(save_auth_session(value));
    std::string bytes;
    ASSERT_TRUE(core::read_file(auth_session_path(), bytes));
    EXPECT_EQ(bytes, R"({"refreshToken":"","token":"t","user":{"account":"13800000000","nickname":"小王"}})");
    EXPECT_EQ(mode_of(auth_session_path()), 0600u);
    EXPECT_EQ(mode_of(dir.data()), 0700u);

    // A file left readable by others is replaced by a private one, whole.
    ::chmod(auth_session_path().c_str(), 0644);
    EXPECT_TRUE(save_auth_session(json{{"token", "u"}}));
    ASSERT_TRUE(core::read_file(auth_session_path(), bytes));
    EXPECT_EQ(bytes, R"({"token":"u"})");
    EXPECT_EQ(mode_of(auth_session_path()), 0600u);
    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.data())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(SessionFile, FailuresAreSwallowed) {
    TempDataDir dir;
    // The data folder's place is taken by a file: nothing can be written there.
    {
        std::ofstream(dir.data()) << "not a folder";
    }
    EXPECT_FALSE(save_auth_session(json{{"token", "t"}}));
    EXPECT_EQ(load_auth_session(), std::nullopt);
    delete_auth_session();  // nothing to remove, no error
    fs::remove(dir.data());
    delete_auth_session();
    EXPECT_FALSE(fs::exists(dir.data()));
}

TEST(SessionFile, TokenCountsOnlyAsString) {
    struct Case {
        const char* name;
        std::optional<json> session;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, std::nullopt},
        {"string", json{{"token", "abc"}}, "abc"},
        {"empty string", json{{"token", ""}}, ""},
        {"number", json{{"token", 5}}, std::nullopt},
        {"null", json{{"token", nullptr}}, std::nullopt},
        {"missing", json{{"user", {{"account", "x"}}}}, std::nullopt},
        {"array file", json{1, 2}, std::nullopt},
        {"string file", json("abc"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session_token(c.session), c.expected);
    }
}

}  // namespace
}  // namespace quorin::test
