/*
 * Checks how rows of the customers table become the list of accounts to crawl. Both tests open a
 * database in a temporary directory; the first fills it through add_customer and compares each
 * entry load_crawl_accounts returns. A row with no account or credential is left out, while one
 * whose credential is not strict base64 stays, with an empty credential. A missing brand becomes
 * molbrant and a missing name becomes empty text.
 */
#include <gtest/gtest.h>

#include "core/schema.hpp"
#include "core/text.hpp"
#include "sales/accounts.hpp"
#include "support/harness.hpp"

namespace quorin::sales {
namespace {

using core::Connection;
using core::Stmt;

// Values are passed as json so that nullptr can be stored as SQL NULL, distinct from an empty
// string.
void add_customer(Connection& c, const json& name, const json& account, const json& credential, const json& brand) {
    Stmt st(c, "INSERT INTO customers (name, account, credential, brand) VALUES (?1, ?2, ?3, ?4)");
    st.bind_json(1, name).bind_json(2, account).bind_json(3, credential).bind_json(4, brand);
    st.run();
}

TEST(LoadCrawlAccounts, ListsCustomersWithAccountAndCredential) {
    test::TempDataDir dir;
    auto conn = Connection::open(dir.root() / "t.db");
    core::ensure_core_tables(conn);
    const std::string pw = core::base64_encode("pass 密码");
    add_customer(conn, "甲", "acc1", pw, "molbrant");
    add_customer(conn, "乙", "acc2", pw, nullptr);            // NULL brand
    add_customer(conn, nullptr, "acc3", pw, "");              // NULL name, empty brand
    add_customer(conn, "丁", "acc1", core::base64_encode("other"), "orbis");  // same account again
    add_customer(conn, "戊", "acc5", "cGFzcw", "molbrant");   // padding missing
    add_customer(conn, "己", "acc6", "cGFzcx==", "molbrant"); // non-zero unused bits
    add_customer(conn, "庚", "acc7", "cGFz cw==", "molbrant");// white space
    // The literal is split because b is a hex digit and would otherwise join the \xff escape. The
    // base64 itself is valid, so the text is kept and only the stray byte turns into U+FFFD, bytes
    // EF BF BD.
    add_customer(conn, "辛", "acc8", core::base64_encode("a\xff" "b"), "x");  // bytes not UTF-8
    // not listed: account or credential NULL or empty
    add_customer(conn, "壬", nullptr, pw, "molbrant");
    add_customer(conn, "癸", "", pw, "molbrant");
    add_customer(conn, "子", "acc9", nullptr, "molbrant");
    add_customer(conn, "丑", "acc10", "", "molbrant");

    // This blob holds the letter A and replaces the x inserted above; molbrant is still expected,
    // so the stored type decides, not the bytes.
    conn.exec("UPDATE customers SET brand = X'41' WHERE name = '辛'");  // a brand that is not text

    auto list = load_crawl_accounts(conn);
    // A wrong size must end the test here, since expect indexes the list unchecked.
    ASSERT_EQ(list.size(), 8u);
    auto expect = [&](size_t i, const char* account, const std::string& credential, const char* name, const char* brand) {
        SCOPED_TRACE(i);
        // Rows are inserted in order: the i-th listed row is register row i + 1.
        EXPECT_EQ(list[i], (json{{"account", account}, {"credential", credential}, {"name", name}, {"brand", brand},
                                 {"id", static_cast<std::int64_t>(i + 1)}}));
    };
    expect(0, "acc1", "pass 密码", "甲", "molbrant");
    expect(1, "acc2", "pass 密码", "乙", "molbrant");
    expect(2, "acc3", "pass 密码", "", "molbrant");
    expect(3, "acc1", "other", "丁", "orbis");
    expect(4, "acc5", "", "戊", "molbrant");
    expect(5, "acc6", "", "己", "molbrant");
    expect(6, "acc7", "", "庚", "molbrant");
    expect(7, "acc8", "a\xEF\xBF\xBD" "b", "辛", "molbrant");
}

TEST(LoadCrawlAccounts, EmptyOrMissingTableGivesEmptyList) {
    test::TempDataDir dir;
    auto conn = Connection::open(dir.root() / "t.db");
    // Has to come before ensure_core_tables, which creates the table.
    EXPECT_TRUE(load_crawl_accounts(conn).empty());  // no customers table
    core::ensure_core_tables(conn);
    EXPECT_TRUE(load_crawl_accounts(conn).empty());
}

}  // namespace
}  // namespace quorin::sales
