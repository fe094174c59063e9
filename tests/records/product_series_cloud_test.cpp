/*
 * Runs the product_series_sync_cloud command against a fake HTTP server and a real temporary
 * database, checking the reply, the request sent and the rows left behind. The fixture starts the
 * server, points QUORIN_SERVER_URL at it and only then builds the harness. A token from the
 * session store or the saved session file travels as the bearer header, and the returned list is
 * merged into product_series. Failed syncs answer with ok false and source local.
 */
#include <cstdlib>

#include "account/session.hpp"
#include "fakes/fakes.hpp"
#include "fakes/server_api.hpp"
#include "records/records_fixture.hpp"

namespace quorin::test {
namespace {

// Overrides the server address for its own lifetime. The optional tells an unset variable from one
// set to an empty text, so the destructor removes the first and restores the second.
class ServerUrl {
public:
    explicit ServerUrl(const std::string& url) {
        // Copied into a string because setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("QUORIN_SERVER_URL")) old_ = old;
        setenv("QUORIN_SERVER_URL", url.c_str(), 1);
    }
    ~ServerUrl() {
        if (old_) setenv("QUORIN_SERVER_URL", old_->c_str(), 1);
        else unsetenv("QUORIN_SERVER_URL");
    }

private:
    std::optional<std::string> old_;
};

class CloudSync : public RecordsTest {
protected:
    // The server must run before its address is read, and the address must be set before the
    // harness is built. If the start fails, the ASSERT leaves SetUp and the test body is skipped,
    // but TearDown still runs with null pointers, which reset accepts.
    void SetUp() override {
        ASSERT_GT(fakes.start(), 0);
        url = std::make_unique<ServerUrl>(fakes.base_url());
        RecordsTest::SetUp();
        fakes.server().set_issue_tokens(false);  // the account name is the bearer credential
        fakes.server().add_account("u1", "secret1");
    }
    // The harness goes first, while the variable still names the fake server.
    void TearDown() override {
        RecordsTest::TearDown();
        url.reset();
    }
    // Until this call the services have not been given this store. It is a fixture member, so it
    // outlives the harness destroyed in TearDown.
    void sign_in(const std::string& token) {
        h->services->provide<account::SessionStore>(store);
        store.signed_in(account::Session{token, token, json::object()}, false);
    }
    json sync() { return call("product_series_sync_cloud"); }

    fakes::Fakes fakes;
    // A pointer, because the address is known only once the fakes have started.
    std::unique_ptr<ServerUrl> url;
    account::SessionStore store;
};

// Two rows plus three from the server make four, not five: 鲜牛奶950ml is in both and is updated in
// place, keeping its position by id, while the local-only row stays untouched.
TEST_F(CloudSync, MergesTheServerListIntoTheDictionary) {
    exec("INSERT INTO product_series (material, series, l1) VALUES ('鲜牛奶950ml', '旧系列', '旧'), ('本地', 'L', 'LL')");
    sign_in("u1");
    EXPECT_EQ(sync(), json::parse(R"({"count": 3, "ok": true, "source": "cloud", "total": 3})"));
    EXPECT_EQ(query("SELECT material, series, l1 FROM product_series ORDER BY id"), json::parse(R"([
        ["鲜牛奶950ml", "低温鲜奶", "低温"], ["本地", "L", "LL"], ["纯牛奶250ml*24", "常温纯奶", "常温"], ["风味酸奶200g", "低温酸奶", "低温"]])"));
    auto requests = fakes.server().requests_to("/api/product-series");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].authorization, "Bearer u1");
}

TEST_F(CloudSync, WhoIsSignedIn) {
    // Nobody: no request at all.
    EXPECT_EQ(sync(), json::parse(R"({"error": "未登录", "ok": false, "source": "local"})"));
    EXPECT_TRUE(fakes.server().requests_to("/api/product-series").empty());

    // Only a remembered sign-in on disk (no sign-in of this run known to the program).
    account::save_auth_session(json{{"refreshToken", ""}, {"token", "u1"}, {"user", json::object()}});
    EXPECT_EQ(sync()["count"], 3);
    // A token that is not a text counts as no sign-in, although the file exists.
    account::save_auth_session(json{{"token", 5}});
    EXPECT_EQ(sync(), json::parse(R"({"error": "未登录", "ok": false, "source": "local"})"));

    // A sign-in of this run counts without a file; an empty token is still sent.
    account::delete_auth_session();
    sign_in("");
    EXPECT_EQ(sync(), json::parse(R"({"error": "登录已失效，请重新登录", "ok": false, "source": "local"})"));
    // The header value arrives without its trailing blank.
    EXPECT_EQ(fakes.server().requests_to("/api/product-series").back().authorization, "Bearer");
}

// The cases share one table, so rows pile up. In the first, B has an empty series and is dropped,
// giving count 2 of total 3; a list with nothing to store is still ok with count 0, but an empty
// or malformed list is an error.
TEST_F(CloudSync, ServerAnswersAndTheirReplies) {
    sign_in("u1");
    auto& server = fakes.server();
    struct Case {
        const char* name;
        int status;
        json body;
        json reply;
    } cases[] = {
        {"wrapped, one without series", 200,
         json::parse(R"({"success": true, "data": {"products": [{"material": "A", "series": "S"}, {"material": "B", "series": ""}, {"material": "C", "series": "T", "l1": "L"}]}})"),
         json::parse(R"({"count": 2, "ok": true, "source": "cloud", "total": 3})")},
        {"inner data without success", 200, json::parse(R"({"data": {"products": [{"material": "A", "series": "S"}]}})"),
         json::parse(R"({"count": 1, "ok": true, "source": "cloud", "total": 1})")},
        {"none with a series", 200, json::parse(R"({"products": [{"material": "A"}, {"material": "B", "series": 3}]})"),
         json::parse(R"({"count": 0, "ok": true, "source": "cloud", "total": 2})")},
        {"empty list", 200, json::parse(R"({"success": true, "data": {"products": []}})"),
         json::parse(R"({"error": "云端无产品系列数据", "ok": false, "source": "local"})")},
        {"object", 200, json::parse(R"({"success": true, "data": {"products": {}}})"),
         json::parse(R"({"error": "云端无产品系列数据", "ok": false, "source": "local"})")},
        {"null", 200, json::parse(R"({"products": null})"), json::parse(R"({"error": "云端无产品系列数据", "ok": false, "source": "local"})")},
        {"refused with message", 401, json::parse(R"({"success": false, "message": "请先登录"})"),
         json::parse(R"({"error": "请先登录", "ok": false, "source": "local"})")},
        {"server error", 500, json::parse(R"({"success": false})"), json::parse(R"({"error": "HTTP 500", "ok": false, "source": "local"})")},
    };
    for (const auto& c : cases) {
        server.script_json("/api/product-series", c.status, c.body);
        EXPECT_EQ(sync(), c.reply) << c.name;
    }
    // A and C come from the first two cases; the five failed syncs after them removed nothing.
    EXPECT_EQ(query("SELECT material, series, l1 FROM product_series ORDER BY id"),
              json::parse(R"([["A", "S", ""], ["C", "T", "L"]])"));
}

// The trigger refuses 风味酸奶200g, which the first test shows being stored after 纯牛奶250ml*24. A count
// of 0 therefore means the earlier inserts were rolled back too.
TEST_F(CloudSync, LocalFailuresKeepTheDictionary) {
    sign_in("u1");
    exec("CREATE TRIGGER refuse BEFORE INSERT ON product_series WHEN NEW.material = '风味酸奶200g' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(sync(), json::parse(R"({"error": "数据不符合数据库的要求，未能保存（refused）", "ok": false, "source": "local"})"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_series"), 0);

    exec("DROP TABLE product_series");
    EXPECT_EQ(sync(), json::parse(R"({"error": "数据库操作失败（no such table: product_series）", "ok": false, "source": "local"})"));

    // With the server down only the shape of the reply is checked, not the wording of the
    // connection error.
    fakes.stop();
    json r = sync();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["source"], "local");
    EXPECT_FALSE(r["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace quorin::test
