// What the phone reads and what its credentials do to the customer register.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "lan_sync/sync_data.hpp"
#include "sales/master_copy.hpp"
#include "support/harness.hpp"

namespace quorin::test {
namespace {

using lan_sync::ImportCounts;

// The export as the server writes it, read back; or the database's error text.
lan_sync::Result<json> exported() {
    lan_sync::SyncReader reader;
    std::string text;
    if (auto error = reader.export_text(text)) return *error;
    return json::parse(text);
}

class SyncDataTest : public ::testing::Test {
protected:
    // An import answers once the workbook's rewrite ended, however busy the machine.
    SyncDataTest() { sales::set_master_wait_limit(std::chrono::minutes(5)); }
    ~SyncDataTest() override { sales::wait_master_idle(); }
    CoreHarness h;
    void exec(const std::string& sql) { h.open().exec(sql); }
    json rows(const std::string& sql) {
        auto conn = h.open();
        core::Stmt st(conn, sql);
        json out = json::array();
        while (st.step()) {
            json row = json::array();
            for (int i = 0; i < st.column_count(); ++i) {
                if (st.is_null(i)) row.push_back(nullptr);
                else if (st.column_type(i) == SQLITE_TEXT) row.push_back(st.text(i));
                else row.push_back(st.number(i));
            }
            out.push_back(row);
        }
        return out;
    }
    ImportCounts import(const json& body) { return import_text(body.dump()); }
    ImportCounts import_text(const std::string& body) {
        auto r = lan_sync::import_sync_credentials(body);
        if (auto* n = std::get_if<ImportCounts>(&r)) return *n;
        auto* failed = std::get_if<std::string>(&r);
        ADD_FAILURE() << (failed ? *failed : std::get<lan_sync::BodyRefused>(r).message);
        return ImportCounts{-1, -1, -1, {}};
    }
};

std::string b64(const std::string& s) { return core::base64_encode(s); }

// Runs the test's own code inside every connection opened while it lives (the import
// opens its own, out of the test's reach): `on_statement` as a statement starts, with
// its text; `on_row` as a row of a table of the main database is written.
class ConnectionHooks {
public:
    static inline std::function<void(const char* sql)> on_statement;
    static inline std::function<void(const char* table)> on_row;

    ConnectionHooks() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install)); }
    ~ConnectionHooks() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
        on_statement = nullptr;
        on_row = nullptr;
    }

private:
    static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &statement, nullptr);
        sqlite3_update_hook(db, &row, nullptr);
        return SQLITE_OK;
    }
    static int statement(unsigned, void*, void*, void* sql) {
        if (on_statement) on_statement(static_cast<const char*>(sql));
        return 0;
    }
    static void row(void*, int, const char* database, const char* table, sqlite3_int64) {
        if (on_row && std::strcmp(database, "main") == 0) on_row(table);
    }
};

TEST_F(SyncDataTest, ExportListsCustomersWithAccountAndCredentialAndTheSeries) {
    exec(R"(INSERT INTO customers (id, name, alias, district, account, credential, brand, updated_at) VALUES
        (5, '乙', NULL, '北区', 'b', 'cHc=', NULL, '2026-01-02 03:04:05'),
        (2, '甲', '小甲', NULL, 'a', 'eA==', '', NULL),
        (3, '无账号', '', '', '', 'eA==', 'x', ''),
        (4, '无密码', '', '', 'c', NULL, 'x', ''),
        (6, X'ff', X'61', '', 'd', 'eQ==', X'fe', ''))");
    exec("INSERT INTO product_series (material, series, l1) VALUES ('M1', 'S1', 'L1'), ('M2', NULL, '')");
    auto r = exported();
    ASSERT_TRUE(std::holds_alternative<json>(r)) << std::get<std::string>(r);
    EXPECT_EQ(std::get<json>(r), json::parse(R"({
        "credentials": [
          {"name":"甲","alias":"小甲","district":"","account":"a","credential":"eA==","brand":"","updatedAt":""},
          {"name":"乙","alias":"","district":"北区","account":"b","credential":"cHc=","brand":"molbrant",
           "updatedAt":"2026-01-02 03:04:05"},
          {"name":"","alias":"","district":"","account":"d","credential":"eQ==","brand":"molbrant","updatedAt":""}],
        "productSeries": [{"material":"M1","series":"S1","l1":"L1"}, {"material":"M2","series":"","l1":""}]})"));
    // The export written item by item, after what the text held, is the very text of the
    // whole value, with either list empty too.
    for (const char* change : {"", "DELETE FROM product_series", "DELETE FROM customers"}) {
        SCOPED_TRACE(change);
        if (*change) exec(change);
        lan_sync::SyncReader reader;
        std::string text = "prefix:";
        ASSERT_EQ(reader.export_text(text), std::nullopt);
        ASSERT_EQ(text.rfind("prefix:", 0), 0u);
        const std::string whole = text.substr(7);
        EXPECT_EQ(whole, core::to_json_text(json::parse(whole)));
    }

    exec("DROP TABLE product_series");
    auto failed = exported();
    ASSERT_TRUE(std::holds_alternative<std::string>(failed));
    EXPECT_EQ(std::get<std::string>(failed), "数据库操作失败（no such table: product_series）");
}

TEST_F(SyncDataTest, OnlyAnObjectWithACredentialListOfUtf8TextsIsImported) {
    const std::string not_json = "同步数据不是有效的 JSON，未导入任何数据";
    const std::string not_list = "同步数据应为含 credentials 列表的对象，未导入任何数据";
    const std::string not_utf8 = "同步数据含有无效的 UTF-8 文字，未导入任何数据";
    struct Case {
        std::string body;
        std::string refused;  // empty: taken, as an empty list
    } cases[] = {
        {"", not_json},
        {"not json", not_json},
        {R"({"credentials":[]} x)", not_json},
        {R"({"credentials":[{"name":"\ud800"}]})", not_json},  // half of a surrogate pair
        {"[]", not_list},
        {"{}", not_list},
        {R"({"credentials":{}})", not_list},
        {R"({"credentials":"abc"})", not_list},
        {R"({"credentials":null})", not_list},
        {"{\"credentials\":[{\"account\":\"U\xff\xfe" "1\"}]}", not_utf8},
        {"{\"credentials\":[{\"account\":\"a\"},{\"account\":\"b\",\"brand\":\"\xc0\xaf\"}]}", not_utf8},
        {R"({"credentials":[]})", ""},
        {"  {\"credentials\":[]}\r\n\t", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = lan_sync::import_sync_credentials(c.body);
        if (c.refused.empty()) {
            ASSERT_TRUE(std::holds_alternative<ImportCounts>(r));
            EXPECT_EQ(std::get<ImportCounts>(r).received, 0);
        } else {
            ASSERT_TRUE(std::holds_alternative<lan_sync::BodyRefused>(r));
            EXPECT_EQ(std::get<lan_sync::BodyRefused>(r).message, c.refused);
        }
    }
    EXPECT_EQ(rows("SELECT count(*) FROM customers"), json::parse("[[0]]"));
}

TEST_F(SyncDataTest, InsertTakesDefaultsAndUpdateChangesOnlyWhatWasSent) {
    auto n = import({{"credentials",
                      {{{"account", "a"}, {"name", "甲"}, {"credential", "pw"}, {"balance", 12.5}, {"extra", 1}},
                       {{"account", "b"}, {"name", "乙"}, {"brand", "zz"}, {"status", "停用"}, {"balance", nullptr}}}}});
    EXPECT_EQ(n.received, 2);
    EXPECT_EQ(n.added, 2);
    EXPECT_EQ(rows("SELECT name, alias, district, account, credential, brand, status, balance, contact_name, contact_info "
                   "FROM customers ORDER BY account"),
              json::parse(R"([["甲","","","a","cHc=","molbrant","正常",12.5,"",""],
                              ["乙","","","b","","zz","停用",0,"",""]])"));

    exec("UPDATE customers SET alias = '旧别名', district = '旧区', updated_at = 'old'");
    struct Case {
        json item;
        json stored;  // name, alias, district, credential, brand, status, balance
    } cases[] = {
        {{{"account", "a"}}, json::parse(R"(["甲","旧别名","旧区","cHc=","molbrant","正常",12.5])")},
        {{{"account", "a"}, {"alias", ""}, {"district", nullptr}}, json::parse(R"(["甲","","","cHc=","molbrant","正常",12.5])")},
        {{{"account", "a"}, {"alias", "新"}, {"name", ""}, {"brand", ""}, {"status", ""}, {"credential", ""}, {"balance", 99}},
         json::parse(R"(["甲","新","","cHc=","molbrant","正常",12.5])")},
        {{{"account", "a"}, {"name", "\u3000 "}, {"credential", "new"}, {"brand", "b2"}, {"status", "冻结"}},
         json::parse(R"(["甲","新","","bmV3","b2","冻结",12.5])")},
    };
    for (const auto& c : cases) {
        auto u = import({{"credentials", {c.item}}});
        EXPECT_EQ(u.updated, 1) << c.item;
        EXPECT_EQ(rows("SELECT name, alias, district, credential, brand, status, balance FROM customers WHERE account = 'a'")[0],
                  c.stored)
            << c.item;
    }
    EXPECT_NE(rows("SELECT updated_at FROM customers WHERE account = 'a'")[0][0], "old");
    EXPECT_EQ(rows("SELECT updated_at FROM customers WHERE account = 'b'")[0][0], "old");
}

TEST_F(SyncDataTest, CredentialIsStoredAsTheBase64OfThePassword) {
    struct Case {
        std::string received;
        std::string stored;
    } cases[] = {
        {b64("pässwörd"), b64("pässwörd")},  // sent back as exported
        {b64("密码123"), b64("密码123")},
        {"secret", b64("secret")},           // not base64 (length)
        {"abc=", b64("abc=")},               // base64 whose bytes are not UTF-8: a plain password
        {"test", b64("test")},
        {"YR==", b64("YR==")},               // trailing bits set
        {"aGk=", "aGk="},                    // base64 of "hi": taken as encoded
        {" aGk=", b64(" aGk=")},             // white space is not base64
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lan_sync::stored_credential(c.received), c.stored) << c.received;
}

TEST_F(SyncDataTest, AccountsMatchWithoutSurroundingSpaceAndOnlyTheFirstOfDuplicates) {
    exec("INSERT INTO customers (id, name, account) VALUES (1, 'first', 'dup'), (2, 'second', 'dup'), (3, '无账号', '')");
    auto n = import({{"credentials",
                      {{{"account", "new"}, {"name", "一"}},
                       {{"account", "new"}, {"name", "二"}},  // the row just inserted is found
                       {{"account", "dup"}, {"name", "改"}},
                       {{"account", "dup\u3000"}, {"name", "带空格"}},  // the same account
                       {{"name", "只有名字"}, {"alias", "甲"}},  // never tied to the customer without an account
                       {{"name", "只有名字"}, {"district", "乙"}}}}});  // but the same as the item before
    EXPECT_EQ(n.received, 6);
    EXPECT_EQ(n.added, 2);
    EXPECT_EQ(n.updated, 4);
    EXPECT_EQ(rows("SELECT id, name, account FROM customers WHERE id <= 3 ORDER BY id"),
              json::parse(R"([[1,"带空格","dup"],[2,"second","dup"],[3,"无账号",""]])"));
    EXPECT_EQ(rows("SELECT name, account, alias, district FROM customers WHERE id > 3 ORDER BY id"),
              json::parse(R"([["二","new","",""],["只有名字","","甲","乙"]])"));
}

// A phone sends its customers without an account at every sync: each is the register's
// customer of that name (white space around it aside; the first of them), whether that has
// an account or not, never a new one again.
TEST_F(SyncDataTest, ItemsWithoutAnAccountAreMatchedByName) {
    exec("INSERT INTO customers (id, name, account, alias) VALUES (1, '甲', 'acct', ''), (2, '乙', NULL, ''), "
         "(3, '乙', '', ''), (4, '丙', '', '')");
    const json body = {{"credentials", {{{"name", "甲"}, {"alias", "a"}}, {{"name", "乙"}, {"alias", "b"}},
                                        {{"name", "丁"}, {"alias", "d"}}, {{"name", "丙商行"}}, {{"name", "丙商行 "}},
                                        {{"name", " 丙商行"}, {"district", "济宁"}}, {{"name", "\u3000丙 "}, {"alias", "c"}}}}};
    for (int sync = 1; sync <= 2; ++sync) {
        SCOPED_TRACE(sync);
        auto n = import(body);
        EXPECT_EQ(n.received, 7);
        EXPECT_EQ(n.added, sync == 1 ? 2 : 0);
        EXPECT_EQ(n.updated, sync == 1 ? 5 : 7);
        EXPECT_EQ(rows("SELECT id, name, account, alias, district FROM customers ORDER BY id"),
                  json::parse(R"([[1,"甲","acct","a",null],[2,"乙",null,"b",null],[3,"乙","","",null],[4,"丙","","c",null],
                                  [5,"丁","","d",""],[6,"丙商行","","","济宁"]])"));
    }
}

// Whatever would make two register rows share a name, an alias-as-name or an account
// refuses the whole import with the reason, and nothing of it is stored.
TEST_F(SyncDataTest, ImportsThatWouldShareANameOrAnAccountAreRefusedWhole) {
    exec("INSERT INTO customers (id, name, alias, account) VALUES (1, '甲', '甲别名', 'A1'), (2, '乙', '', 'B1'), "
         "(3, '丙', '', 'C1'), (4, '丁', '', '')");
    const json first = {{"account", "X1"}, {"name", "新"}};  // fine on its own
    struct Case {
        json item;
        std::string error;
    } cases[] = {
        {{{"account", "A1"}, {"name", "丙"}}, "导入失败：客户名称「丙」已被另一条客户记录（账号 C1）使用，未保存"},
        {{{"account", "B1"}, {"name", "甲别名"}}, "导入失败：客户名称「甲别名」是另一条客户记录（甲）的简称，未保存"},
        {{{"account", "X2"}, {"name", " 乙"}}, "导入失败：客户名称「乙」已被另一条客户记录（账号 B1）使用，未保存"},
        {{{"account", "X2"}, {"name", "新"}}, "导入失败：客户名称「新」已被另一条客户记录（账号 X2）使用，未保存"},
        {{{"account", "B1"}, {"alias", "丙"}}, "导入失败：客户简称「丙」是另一条客户记录（账号 C1）的名称，未保存"},
        {{{"name", "丁"}, {"alias", "乙"}}, "导入失败：客户简称「乙」是另一条客户记录（账号 B1）的名称，未保存"},
        {{{"account", std::string("X2\0", 3)}, {"name", "戊"}}, "导入失败：第 2 条：客户账号含有空字符（NUL），未保存"},
        {{{"account", "X2"}, {"credential", std::string(1001, 'p')}}, "导入失败：第 2 条：登录密码超过 1000 个字符，未保存"},
        {{{"account", "X2"}, {"name", std::string(10 << 20, 'n')}}, "导入失败：第 2 条：送达方描述超过 1000 个字符，未保存"},
    };
    const json before = rows("SELECT * FROM customers ORDER BY id");
    for (const auto& c : cases) {
        auto r = lan_sync::import_sync_credentials(json{{"credentials", {first, c.item}}}.dump());
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.item.dump().substr(0, 80);
        EXPECT_EQ(std::get<std::string>(r), c.error);
        EXPECT_EQ(rows("SELECT * FROM customers ORDER BY id"), before);
    }
    // A new account under the name of a dealer that has none is that dealer's account.
    auto n = import({{"credentials", {{{"account", "D1"}, {"name", " 丁"}}}}});
    EXPECT_EQ(n.added, 0);
    EXPECT_EQ(n.updated, 1);
    EXPECT_EQ(rows("SELECT id, name, account FROM customers WHERE id >= 4 ORDER BY id"), json::parse(R"([[4,"丁","D1"]])"));
}

// Nothing of a phone's list is dropped or stored in part without a word: an item that is
// no customer, a field of another type, an item naming nobody, a new account without a
// name, or a rename onto the name a deleted dealer's history is kept under refuses the
// whole import, naming the item or the holder, and stores nothing.
TEST_F(SyncDataTest, ItemsThatCannotBeStoredAsTheyCameRefuseTheImport) {
    exec("INSERT INTO customers (id, name, account) VALUES (1, '甲', 'A1'), (2, '乙', 'B1')");
    exec("INSERT INTO sales (period, customer, materialName, qtyEA) VALUES ('2025-09', '丙', '丙的', 1)");
    const json first = {{"account", "X1"}, {"name", "新"}};  // fine on its own
    const std::string needs_name = "请填写送达方描述（客户名称）";
    struct Case {
        json item;
        std::string error;
    } cases[] = {
        {{{"account", 13800000009}, {"name", "戊"}}, "导入失败：第 2 条：客户账号应为文本，未保存"},
        {{{"account", true}, {"name", "戊"}}, "导入失败：第 2 条：客户账号应为文本，未保存"},
        {{{"account", 1e308}, {"name", "戊"}}, "导入失败：第 2 条：客户账号应为文本，未保存"},
        {{{"account", json::array({"X2"})}, {"name", "戊"}}, "导入失败：第 2 条：客户账号应为文本，未保存"},
        {{{"account", "X2"}, {"name", "戊"}, {"status", json::array({"正常"})}}, "导入失败：第 2 条：状态应为文本，未保存"},
        {{{"account", "X2"}, {"name", "戊"}, {"district", json::object()}}, "导入失败：第 2 条：区域应为文本，未保存"},
        {{{"account", "X2"}, {"name", {{"first", "戊"}}}}, "导入失败：第 2 条：送达方描述应为文本，未保存"},
        {{{"account", "X2"}, {"name", 12345}}, "导入失败：第 2 条：送达方描述应为文本，未保存"},
        {{{"account", "X2"}, {"name", "戊"}, {"credential", 123456}}, "导入失败：第 2 条：登录密码应为文本，未保存"},
        {{{"account", "X2"}, {"name", "戊"}, {"alias", 5}}, "导入失败：第 2 条：客户简称应为文本，未保存"},
        {{{"account", "X2"}, {"name", "戊"}, {"brand", 7}}, "导入失败：第 2 条：所属品牌应为文本，未保存"},
        {{{"account", "X2"}, {"name", "戊"}, {"balance", "abc"}}, "导入失败：第 2 条：余额应为数字，未保存"},
        {{{"alias", "nobody"}}, "导入失败：第 2 条：请填写客户账号或送达方描述，未保存"},
        {{{"account", " "}, {"name", "\u3000"}}, "导入失败：第 2 条：请填写客户账号或送达方描述，未保存"},
        {{{"account", "a8"}}, "导入失败：账号 a8：" + needs_name + "，未保存"},
        {{{"account", "a8"}, {"name", "\t"}}, "导入失败：账号 a8：" + needs_name + "，未保存"},
        {{{"account", "A1"}, {"name", "丙"}}, "导入失败：客户名称「丙」下仍保存着已删除客户的历史数据，未保存"},
        {{{"account", "B1"}, {"name", " 甲"}}, "导入失败：客户名称「甲」已被另一条客户记录（账号 A1）使用，未保存"},
        // Statuses the register does not know, and names made only of invisible controls.
        {{{"account", "X2"}, {"name", "戊"}, {"status", "<script>alert(4)</script>"}}, "导入失败：第 2 条：状态应为正常、冻结、停用或跟进中，未保存"},
        {{{"account", "X2"}, {"name", "戊"}, {"status", "已删除"}}, "导入失败：第 2 条：状态应为正常、冻结、停用或跟进中，未保存"},
        {{{"account", "\u200B"}, {"name", "\u202E\u2060"}}, "导入失败：第 2 条：请填写客户账号或送达方描述，未保存"},
        {{{"account", "B1"}, {"name", "甲\u200D"}}, "导入失败：客户名称「甲」已被另一条客户记录（账号 A1）使用，未保存"},
    };
    const json before = rows("SELECT * FROM customers ORDER BY id");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.dump());
        auto r = lan_sync::import_sync_credentials(json{{"credentials", {first, c.item}}}.dump());
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_EQ(std::get<std::string>(r), c.error);
        EXPECT_EQ(rows("SELECT * FROM customers ORDER BY id"), before);
    }
    // A new account under that name adds the dealer again; a known account without a name
    // keeps its own; null is a field left as it is.
    auto n = import({{"credentials", {{{"account", "C1"}, {"name", "丙 "}},
                                      {{"account", "\u00a0A1"}, {"name", nullptr}, {"credential", nullptr}}}}});
    EXPECT_EQ(n.added, 1);
    EXPECT_EQ(n.updated, 1);
    EXPECT_EQ(rows("SELECT id, name, account FROM customers ORDER BY id"),
              json::parse(R"([[1,"甲","A1"],[2,"乙","B1"],[3,"丙","C1"]])"));
}

// The renames of one import are carried together: three dealers that pass their names
// round in one sync keep their own histories, and the master workbook is rewritten.
TEST_F(SyncDataTest, NamesPassedRoundInOneImportKeepTheirHistories) {
    exec("INSERT INTO customers (id, name, account) VALUES (1, '甲', 'A1'), (2, '乙', 'B1'), (3, '丙', 'C1')");
    for (const char* name : {"甲", "乙", "丙"}) {
        exec(std::string("INSERT INTO sales (period, customer, materialName, qtyEA) VALUES ('2025-09', '") + name + "', '" +
             name + "的', 1)");
        exec(std::string("INSERT INTO fetch_log (period, customer, kind, status) VALUES ('2025-09', '") + name +
             "', 'sales', 'ok')");
    }
    auto n = import({{"credentials", {{{"account", "A1"}, {"name", "乙"}}, {{"account", "B1"}, {"name", "丙"}},
                                       {{"account", "C1"}, {"name", "甲"}}}}});
    EXPECT_EQ(n.updated, 3);
    EXPECT_EQ(rows("SELECT id, name FROM customers ORDER BY id"), json::parse(R"([[1,"乙"],[2,"丙"],[3,"甲"]])"));
    EXPECT_EQ(rows("SELECT customer, materialName FROM sales ORDER BY customer"),
              json::parse(R"([["丙","乙的"],["乙","甲的"],["甲","丙的"]])"));
    EXPECT_EQ(rows("SELECT customer, count(*) FROM fetch_log GROUP BY customer ORDER BY customer"),
              json::parse(R"([["丙",1],["乙",1],["甲",1]])"));
    EXPECT_TRUE(std::filesystem::exists(h.dir.data() / "销售数据总表.xlsx"));
}

// A rename whose workbook cannot be written (a folder stands at its name) is stored, and
// the phone is told that the workbook was not updated.
TEST_F(SyncDataTest, ARenameWhoseWorkbookCannotBeWrittenSaysSo) {
    exec("INSERT INTO customers (id, name, account) VALUES (1, '甲', 'A1')");
    exec("INSERT INTO sales (period, customer, materialName, qtyEA) VALUES ('2025-09', '甲', 'x', 1)");
    std::filesystem::create_directories(h.dir.data() / "销售数据总表.xlsx");
    auto n = import({{"credentials", {{{"account", "A1"}, {"name", "甲二"}}}}});
    EXPECT_EQ(n.updated, 1);
    EXPECT_EQ(n.copy_failure.rfind("销售数据总表未能更新：", 0), 0u) << n.copy_failure;
    EXPECT_EQ(rows("SELECT customer FROM sales"), json::parse(R"([["甲二"]])"));
}

TEST_F(SyncDataTest, PageWriteDuringTheLargestImportSucceeds) {
    // About as many items as a 4 MiB body holds, half of them already in the register (the
    // others come with the name a new dealer needs).
    constexpr int kItems = 140000;
    {
        auto conn = h.open();
        core::Tx tx(conn);
        core::Stmt st(conn, "INSERT INTO customers (name, account) VALUES (?1, ?2)");
        for (int i = 0; i < kItems; i += 2) {
            st.reset();
            st.bind(1, "旧" + std::to_string(i)).bind(2, "a" + std::to_string(i)).run();
        }
        tx.commit();
    }
    std::string body = R"({"credentials":[)";
    for (int i = 0; i < kItems; ++i)
        body += (i ? "," : "") + std::string(R"({"account":"a)") + std::to_string(i) +
                (i % 2 ? "\",\"name\":\"n" + std::to_string(i) : std::string()) + "\"}";
    body += "]}";
    ASSERT_LE(body.size(), 4194304u);

    // The import is held at its first written customer -- it holds the write lock from
    // then until it commits -- until the page's write has started; so the page's write
    // meets the lock for certain and waits for all the import still does under it. That
    // this fits in the page's own 5 s wait is a matter of speed, which bench_lan_sync_import
    // checks; here the page waits as long as the import takes on however busy a machine.
    std::mutex m;
    std::condition_variable cv;
    bool writing = false, page_started = false, import_done = false;
    ConnectionHooks hooks;
    ConnectionHooks::on_row = [&](const char* table) {
        if (std::strcmp(table, "customers") != 0) return;
        std::unique_lock lock(m);
        if (writing) return;
        writing = true;
        cv.notify_all();
        cv.wait(lock, [&] { return page_started; });
    };
    auto running = std::async(std::launch::async, [&] {
        auto r = lan_sync::import_sync_credentials(body);
        std::lock_guard lock(m);
        import_done = true;
        cv.notify_all();
        return r;
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return writing || import_done; });
        ASSERT_TRUE(writing) << "the import ended without writing";
    }
    {
        // The page writes as it would.
        auto conn = lock_db(*h.db);
        ASSERT_TRUE(conn);
        sqlite3_busy_timeout(conn->raw(), 600000);
        struct Started {
            std::mutex& m;
            std::condition_variable& cv;
            bool& page_started;
        } signal{m, cv, page_started};
        sqlite3_trace_v2(
            conn->raw(), SQLITE_TRACE_STMT,
            [](unsigned, void* ctx, void*, void*) {
                auto* s = static_cast<Started*>(ctx);
                std::lock_guard lock(s->m);
                s->page_started = true;
                s->cv.notify_all();
                return 0;
            },
            &signal);
        EXPECT_NO_THROW(conn->exec("INSERT INTO customers (name, account) VALUES ('页面', 'page')"));
        sqlite3_trace_v2(conn->raw(), 0, nullptr, nullptr);
    }
    auto r = running.get();
    ASSERT_TRUE(std::holds_alternative<ImportCounts>(r)) << std::get<std::string>(r);
    auto n = std::get<ImportCounts>(r);
    EXPECT_EQ(n.received, kItems);
    EXPECT_EQ(n.updated, kItems / 2);
    EXPECT_EQ(n.added, kItems / 2);
    EXPECT_EQ(rows("SELECT count(*), sum(name LIKE 'n%'), count(DISTINCT account) FROM customers WHERE account != 'page'"),
              json::parse("[[" + std::to_string(kItems) + "," + std::to_string(kItems / 2) + "," +
                          std::to_string(kItems) + "]]"));
    // The page's row came after the whole import.
    EXPECT_EQ(rows("SELECT account FROM customers ORDER BY id DESC LIMIT 1"), json::parse(R"([["page"]])"));
}

TEST_F(SyncDataTest, AccountsAreMatchedAsTheRegisterIsWhenTheImportWrites) {
    // Another connection commits just before the import takes the write lock: what it
    // changed decides whether an account is stored, not what the register held before.
    struct Case {
        const char* what;
        const char* meanwhile;
        json expected;  // name, account of every customer by id
        std::int64_t added, updated;
    } cases[] = {
        {"the account is added by someone else", "INSERT INTO customers (id, name, account) VALUES (7, '别人', 'new')",
         json::parse(R"([[1,"导入一","old"],[7,"导入二","new"]])"), 0, 2},
        {"the stored customer is deleted", "DELETE FROM customers WHERE id = 1",
         json::parse(R"([[1,"导入一","old"],[2,"导入二","new"]])"), 2, 0},
        {"an earlier customer takes the account", "INSERT INTO customers (id, name, account) VALUES (0, '更早', 'old')",
         json::parse(R"([[0,"导入一","old"],[1,"原","old"],[2,"导入二","new"]])"), 1, 1},
        {"nothing that matters", "INSERT INTO product_series (material) VALUES ('M')",
         json::parse(R"([[1,"导入一","old"],[2,"导入二","new"]])"), 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM customers");
        exec("INSERT INTO customers (id, name, account) VALUES (1, '原', 'old')");
        auto side = h.open();
        bool done = false;
        ConnectionHooks hooks;
        ConnectionHooks::on_statement = [&](const char* sql) {
            if (done || std::strcmp(sql, "BEGIN IMMEDIATE") != 0) return;
            done = true;
            side.exec(c.meanwhile);
        };
        auto n = import({{"credentials", {{{"account", "old"}, {"name", "导入一"}}, {{"account", "new"}, {"name", "导入二"}}}}});
        EXPECT_TRUE(done);
        EXPECT_EQ(n.added, c.added);
        EXPECT_EQ(n.updated, c.updated);
        EXPECT_EQ(rows("SELECT id, name, account FROM customers ORDER BY id"), c.expected);
    }
}

TEST_F(SyncDataTest, FailureAtTheThirdItemLeavesNothingOfTheRequest) {
    exec("INSERT INTO customers (name, account) VALUES ('原名', 'keep')");
    exec("CREATE TRIGGER refuse BEFORE INSERT ON customers WHEN NEW.account = 'c3' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = lan_sync::import_sync_credentials(json{{"credentials",
                                                     {{{"account", "keep"}, {"name", "改名"}},
                                                      {{"account", "c2"}, {"name", "二"}},
                                                      {{"account", "c3"}, {"name", "三"}},
                                                      {{"account", "c4"}, {"name", "四"}}}}}
                                                   .dump());
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    // The phone shows the text as it comes: what failed first, the database's words after it.
    EXPECT_EQ(std::get<std::string>(r), "导入失败：数据不符合数据库的要求，未能保存（refused）");
    EXPECT_EQ(rows("SELECT name, account FROM customers"), json::parse(R"([["原名","keep"]])"));
    // The transaction is over: the next import writes.
    EXPECT_EQ(import({{"credentials", {{{"account", "c2"}, {"name", "二"}}}}}).added, 1);
}

TEST_F(SyncDataTest, MissingDataFolderIsTheOpenErrorAndNothingIsCreated) {
    std::filesystem::remove_all(h.dir.data());
    auto e = exported();
    auto i = lan_sync::import_sync_credentials(R"({"credentials":[{"account":"x"}]})");
    ASSERT_TRUE(std::holds_alternative<std::string>(e));
    ASSERT_TRUE(std::holds_alternative<std::string>(i));
    // The system's own reason follows SQLite's words.
    const std::string told = "无法打开数据库文件（unable to open database file；" + core::os_error_text(ENOENT) + "）";
    EXPECT_EQ(std::get<std::string>(e), told);
    EXPECT_EQ(std::get<std::string>(i), "导入失败：" + told);
    EXPECT_FALSE(std::filesystem::exists(h.dir.data()));
}

// The phone's names are stored as the register's own commands store them: without the
// controls that turn text around or hide characters, so a look-alike name or account is
// the dealer already registered; a known status is taken trimmed and a district of white
// space is empty.
TEST_F(SyncDataTest, PhoneNamesLoseDirectionAndZeroWidthControlsAndMatchTheirLookAlikes) {
    exec("INSERT INTO customers (id, name, account, district, status) VALUES (1, '经销商', '', '济宁', '正常'), (2, '乙', 'B1', '菏泽', '正常')");
    auto n = import({{"credentials",
                      {{{"name", "经\u200D销商\u200B"}, {"district", " \u3000 "}, {"status", " 冻结\u200B"}},
                       {{"account", "B\u20601"}, {"name", "\u2066乙\u2069"}, {"alias", "\u202E乙简"}, {"status", "停用"}},
                       {{"account", "M\u200B1"}, {"name", "手机\u202Efdp.exe"}, {"district", "\uFEFF东营\u200F"}, {"alias", "\t"}}}}});
    EXPECT_EQ(n.added, 1);
    EXPECT_EQ(n.updated, 2);
    EXPECT_EQ(rows("SELECT id, name, account, alias, district, status FROM customers ORDER BY id"),
              json::parse(R"([[1,"经销商","",null,"","冻结"],[2,"乙","B1","乙简","菏泽","停用"],[3,"手机fdp.exe","M1","","东营","正常"]])"));
}

}  // namespace
}  // namespace quorin::test
