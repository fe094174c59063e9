// One dealer, one name, one account: every register write refuses a row that would share
// a name, an alias-as-name or an account with another row, and stores nothing then; the
// renames of one save move the histories together, so dealers that swap names keep their
// own; a folder that already holds such rows keeps working and the health check names them.
#include "records/records_fixture.hpp"

namespace quorin::test {
namespace {

const json kOk = {{"ok", true}};

class RegisterIdentity : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        exec("INSERT INTO customers (id, name, alias, account, contact_info) VALUES "
             "(1, '甲', '甲别名', 'A1', ''), (2, '乙', '', 'B1', ''), (3, '丙', '', 'C1', ''), (4, '丁', '', '', '')");
        for (const char* name : {"甲", "乙", "丙", "丁"}) {
            for (const char* t : {"sales_invoice", "fetch_log", "sales_plan", "customer_region_override"})
                exec(std::string("INSERT INTO ") + t + " (customer) VALUES ('" + name + "')");
            // Each dealer's own line, to tell the histories apart.
            exec(std::string("INSERT INTO sales (customer, materialName) VALUES ('") + name + "', '" + name + "的')");
        }
    }
    // Every register row "id:name/alias/account".
    std::string register_rows() {
        std::string out;
        for (const auto& r : query("SELECT id, coalesce(name, '∅'), coalesce(alias, ''), coalesce(account, '') FROM customers ORDER BY id"))
            out += (out.empty() ? "" : " ") + std::to_string(r[0].get<int>()) + ":" + r[1].get<std::string>() + "/" +
                   r[2].get<std::string>() + "/" + r[3].get<std::string>();
        return out;
    }
    // Whose line each name holds, and its rows over the five history tables:
    // "name=甲的x5" is 甲's own history, whole.
    std::string histories() {
        std::string out;
        for (const auto& r : query("SELECT customer, (SELECT group_concat(materialName) FROM sales s WHERE s.customer = h.customer), "
                                   "COUNT(*) FROM (SELECT customer FROM sales UNION ALL SELECT customer FROM sales_invoice "
                                   "UNION ALL SELECT customer FROM fetch_log UNION ALL SELECT customer FROM sales_plan "
                                   "UNION ALL SELECT customer FROM customer_region_override) h GROUP BY customer ORDER BY customer"))
            out += (out.empty() ? "" : " ") + r[0].get<std::string>() + "=" + r[1].get<std::string>() + "x" +
                   std::to_string(r[2].get<int>());
        return out;
    }
    json update(std::int64_t id, json data) { return call("db_update", {{"payload", {{"id", id}, {"data", data}}}}); }
    json refused(const std::string& why) { return json{{"error", why}, {"ok", false}}; }
    // A table import's refusal names the element that stopped it, as its line from 1.
    json refused_at(int row, const std::string& why) { return json{{"error", why}, {"ok", false}, {"row", row}}; }
};

TEST_F(RegisterIdentity, WritesThatWouldShareANameOrAnAccountAreRefusedAndStoreNothing) {
    const std::string before = register_rows(), history = histories();
    const std::string nul("丁\0戊", 7);
    const std::string long_name(1001, 'x');
    struct Case {
        const char* command;
        json payload;
        std::string error;
    };
    const Case cases[] = {
        {"db_update", {{"id", 2}, {"data", {{"name", "丙"}}}}, "客户名称「丙」已被另一条客户记录（账号 C1）使用，未保存"},
        {"db_update", {{"id", 2}, {"data", {{"name", " 丙\u3000"}}}}, "客户名称「丙」已被另一条客户记录（账号 C1）使用，未保存"},
        {"db_update", {{"id", 2}, {"data", {{"name", "丁"}}}}, "客户名称「丁」已被另一条客户记录使用，未保存"},
        {"db_update", {{"id", 2}, {"data", {{"name", "甲别名"}}}}, "客户名称「甲别名」是另一条客户记录（甲）的简称，未保存"},
        {"db_update", {{"id", 2}, {"data", {{"alias", "丙"}}}}, "客户简称「丙」是另一条客户记录（账号 C1）的名称，未保存"},
        {"db_update", {{"id", 2}, {"data", {{"account", "C1"}}}}, "客户账号「C1」已被另一条客户记录（丙）使用，未保存"},
        {"db_update", {{"id", 2}, {"data", {{"name", ""}, {"account", ""}}}}, "请填写客户账号或送达方描述，未保存"},
        {"db_update", {{"id", 2}, {"data", {{"name", json::array()}}}}, "送达方描述应为文本，未保存"},
        {"db_update", {{"id", 2}, {"data", {{"name", long_name}}}}, "送达方描述超过 1000 个字符，未保存"},
        {"db_update", {{"id", 2}, {"data", {{"credential", std::string("p\0w", 3)}}}}, "登录密码含有空字符（NUL），未保存"},
        {"db_update", {{"id", "2"}, {"data", {{"name", "戊"}}}}, "客户编号无效，未保存"},
        {"db_add", {{"name", "丙"}, {"account", "E1"}}, "客户名称「丙」已被另一条客户记录（账号 C1）使用，未保存"},
        {"db_add", {{"name", "戊"}, {"account", "C1"}}, "客户账号「C1」已被另一条客户记录（丙）使用，未保存"},
        {"db_add", {{"name", "戊"}, {"alias", "甲"}}, "客户简称「甲」是另一条客户记录（账号 A1）的名称，未保存"},
        {"db_add", json::object(), "请填写客户账号或送达方描述，未保存"},
        {"db_add", {{"name", " "}, {"contact_info", "138"}}, "请填写客户账号或送达方描述，未保存"},
        {"db_add", {{"name", "戊"}, {"account", json::array({"E1"})}}, "客户账号应为文本，未保存"},
        {"db_add", {{"name", "戊"}, {"account", 20418765}}, "客户账号应为文本，未保存"},
        {"db_add", {{"name", 5}, {"account", "E1"}}, "送达方描述应为文本，未保存"},
        {"db_add", {{"name", nul}}, "送达方描述含有空字符（NUL），未保存"},
        {"db_add", {{"name", "戊"}, {"account", std::string("E1\0", 3)}}, "客户账号含有空字符（NUL），未保存"},
        {"db_add", {{"name", std::string(10 << 20, 'x')}}, "送达方描述超过 1000 个字符，未保存"},
        {"db_add", {{"name", "戊"}, {"contact_info", long_name}}, "联系方式超过 1000 个字符，未保存"},
        {"db_delete", json::object(), "客户编号无效，未删除"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump().substr(0, 80));
        EXPECT_EQ(call(c.command, {{"payload", c.payload}}), refused(c.error));
    }
    EXPECT_EQ(register_rows(), before);
    EXPECT_EQ(histories(), history);

    // What stays allowed: a row's own name and alias again, other fields of a row, a
    // thousand characters, and a name that differs by more than white space.
    EXPECT_EQ(update(1, {{"name", "甲"}, {"alias", "甲别名"}, {"account", "A1"}, {"contact_info", "138"}}), kOk);
    EXPECT_EQ(update(2, {{"name", "甲别名2"}}), kOk);
    std::string thousand;
    for (int i = 0; i < 1000; ++i) thousand += "戊";
    EXPECT_EQ(call("db_add", {{"payload", {{"name", thousand}}}})["ok"], true);
}

// Every field of a register write has its type, on every path from the page: a field of
// another type is refused naming it, and nothing is stored; absent or null is empty.
TEST_F(RegisterIdentity, FieldsOfAnotherTypeAreRefusedNamingTheFieldOnEveryPath) {
    const std::string before = register_rows(), history = histories();
    struct Case {
        const char* field;
        json value;
        const char* why;
    };
    const Case cases[] = {
        {"account", 13800000009, "客户账号应为文本"}, {"account", true, "客户账号应为文本"},
        {"account", 1e308, "客户账号应为文本"},       {"account", json::array({"E1"}), "客户账号应为文本"},
        {"credential", 123456, "登录密码应为文本"},   {"name", 12345, "送达方描述应为文本"},
        {"status", json::array({"正常"}), "状态应为文本"}, {"balance", "abc", "余额应为数字"},
        {"balance", false, "余额应为数字"},           {"district", json::object(), "区域应为文本"},
        {"alias", 5, "客户简称应为文本"},             {"brand", 7, "所属品牌应为文本"},
        {"orders", "3", "订单数应为数字"},            {"kg", "1.5", "重量应为数字"},
        {"contact_info", 13800000009, "联系方式应为文本"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.value.dump());
        json fields = {{"name", "戊"}, {"account", "E1"}};
        fields[c.field] = c.value;
        const std::string line = std::string(c.field) == "account" ? "第 1 行（戊）" : "第 1 行（账号 E1）";
        EXPECT_EQ(call("db_add", {{"payload", fields}}), refused(std::string(c.why) + "，未保存"));
        EXPECT_EQ(update(2, {{c.field, c.value}}), refused(std::string(c.why) + "，未保存"));
        EXPECT_EQ(call("db_bulk_import", {{"payload", {{"rows", json::array({fields})}}}}),
                  refused_at(1, line + "：" + c.why + "，未导入任何客户"));
    }
    EXPECT_EQ(register_rows(), before);
    EXPECT_EQ(histories(), history);

    // Null is the field left empty: a text empties, a number is 0, a default applies.
    ASSERT_EQ(update(2, {{"alias", nullptr}, {"status", nullptr}, {"balance", nullptr}, {"account", nullptr}}), kOk);
    EXPECT_EQ(query("SELECT alias, status, balance, account FROM customers WHERE id = 2"), json::parse(R"([["", "", 0.0, ""]])"));
    json added = call("db_add", {{"payload", {{"name", "戊"}, {"account", nullptr}, {"status", nullptr}, {"brand", nullptr}}}});
    ASSERT_EQ(added["ok"], true) << added;
    EXPECT_EQ(query("SELECT account, status, brand FROM customers WHERE name = '戊'"),
              json::parse(R"([["", "跟进中", "molbrant"]])"));
}

// Names and accounts are compared and stored without white space at either end (any
// Unicode space); one of white space only is empty, and a row with an account needs a
// name, on every path from the page.
TEST_F(RegisterIdentity, NamesAndAccountsAreTrimmedAndAnAccountNeedsAName) {
    const std::string before = register_rows();
    const std::string needs_name = "请填写送达方描述（客户名称）";
    struct Case {
        const char* command;
        json payload;
        std::string error;
        int row = 0;  // the line a table import names
    };
    const Case refusals[] = {
        {"db_add", {{"name", "\u3000"}}, "请填写客户账号或送达方描述，未保存"},
        {"db_add", {{"account", "a7"}}, needs_name + "，未保存"},
        {"db_add", {{"account", "a7"}, {"name", "\u00a0\t\n"}}, needs_name + "，未保存"},
        {"db_add", {{"name", "丙\u00a0"}, {"account", "E1"}}, "客户名称「丙」已被另一条客户记录（账号 C1）使用，未保存"},
        {"db_add", {{"name", "戊"}, {"account", " C1\u3000"}}, "客户账号「C1」已被另一条客户记录（丙）使用，未保存"},
        {"db_update", {{"id", 2}, {"data", {{"name", ""}}}}, needs_name + "，未保存"},
        {"db_update", {{"id", 2}, {"data", {{"name", "\r\n"}}}}, needs_name + "，未保存"},
        {"db_update", {{"id", 2}, {"data", {{"account", "\tA1"}}}}, "客户账号「A1」已被另一条客户记录（甲）使用，未保存"},
        {"db_bulk_import", {{"rows", {{{"account", "a9"}, {"name", " "}}, {{"account", "a10"}, {"name", " "}}}}},
         "第 1 行（账号 a9）：" + needs_name + "，未导入任何客户", 1},
        {"db_bulk_import", {{"rows", {{{"account", "E1"}, {"name", "戊"}}, {{"account", "a7"}}}}},
         "第 2 行（账号 a7）：" + needs_name + "，未导入任何客户", 2},
        {"db_bulk_import", {{"rows", {{{"account", "E1"}, {"name", "丙\u2003"}}}}},
         "第 1 行（账号 E1）：客户名称「丙」已被另一条客户记录（账号 C1）使用，未导入任何客户", 1},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
        EXPECT_EQ(call(c.command, {{"payload", c.payload}}), c.row ? refused_at(c.row, c.error) : refused(c.error));
    }
    EXPECT_EQ(register_rows(), before);

    // Stored trimmed; an account typed three ways is one dealer.
    ASSERT_EQ(call("db_add", {{"payload", {{"name", "\u3000戊 "}, {"account", "\n20418765\u00a0"}}}})["ok"], true);
    EXPECT_EQ(call("db_bulk_import", {{"payload", {{"rows", {{{"account", "20418765 "}, {"name", "戊"}},
                                                            {{"account", " 20418765"}, {"credential", "pw"}},
                                                            {{"account", "己1 "}, {"name", " 己"}}}}}}}),
              (json{{"data", {{"added", 1}, {"count", 3}, {"updated", 2}}}, {"ok", true}}));
    ASSERT_EQ(update(2, {{"name", " 乙二\t"}}), kOk);
    EXPECT_EQ(register_rows(), "1:甲/甲别名/A1 2:乙二//B1 3:丙//C1 4:丁// 5:戊//20418765 6:己//己1");
    EXPECT_EQ(scalar("SELECT credential FROM customers WHERE id = 5"), "cHc=");
}

// A name under which the store keeps a deleted dealer's history is that dealer's: a rename
// onto it would merge two histories and is refused on every path, while adding a dealer
// under it adds that dealer again.
TEST_F(RegisterIdentity, ANameThatKeepsADeletedDealersHistoryIsNotTakenByARename) {
    ASSERT_EQ(call("db_delete", {{"payload", {{"id", 2}}}}), kOk);
    const std::string before = register_rows(), history = histories();
    const std::string why = "客户名称「乙」下仍保存着已删除客户的历史数据";
    EXPECT_EQ(update(1, {{"name", "乙"}}), refused(why + "，未保存"));
    EXPECT_EQ(update(1, {{"name", " 乙\u3000"}}), refused(why + "，未保存"));
    EXPECT_EQ(call("db_bulk_import", {{"payload", {{"rows", {{{"account", "A1"}, {"name", "乙"}}}}}}}),
              refused_at(1, "第 1 行（账号 A1）：" + why + "，未导入任何客户"));
    // By its name, a row without an account takes the name as a rename too.
    EXPECT_EQ(call("db_bulk_import", {{"payload", {{"rows", {{{"account", "A1"}, {"name", "乙"}}, {{"name", "丁"}}}}}}}),
              refused_at(1, "第 1 行（账号 A1）：" + why + "，未导入任何客户"));
    EXPECT_EQ(register_rows(), before);
    EXPECT_EQ(histories(), history);

    // Added again, it is that dealer: its history is where it was.
    json again = call("db_add", {{"payload", {{"name", "乙"}, {"account", "B2"}}}});
    ASSERT_EQ(again["ok"], true) << again;
    EXPECT_EQ(histories(), history);
    EXPECT_EQ(register_rows(), before + " 5:乙//B2");
}

// Two dealers that swap names keep their own histories: through a spare name in three
// edits, and a rename and back; a dealer deleted and added again under its name is
// refused nothing.
TEST_F(RegisterIdentity, SwapsThroughASpareNameAndBackKeepEachHistory) {
    const std::string history = histories();
    ASSERT_EQ(update(1, {{"name", "临时"}}), kOk);
    ASSERT_EQ(update(2, {{"name", "甲"}}), kOk);
    ASSERT_EQ(update(1, {{"name", "乙"}}), kOk);
    EXPECT_EQ(register_rows(), "1:乙/甲别名/A1 2:甲//B1 3:丙//C1 4:丁//");
    // 甲's history went with account A1 to the name 乙, and 乙's with B1 to 甲.
    EXPECT_EQ(histories(), "丁=丁的x5 丙=丙的x5 乙=甲的x5 甲=乙的x5");
    ASSERT_EQ(update(1, {{"name", "临时"}}), kOk);
    ASSERT_EQ(update(2, {{"name", "乙"}}), kOk);
    ASSERT_EQ(update(1, {{"name", "甲"}}), kOk);
    EXPECT_EQ(histories(), history);

    // Deleted and added again under its name, with another account.
    ASSERT_EQ(call("db_delete", {{"payload", {{"id", 2}}}}), kOk);
    json again = call("db_add", {{"payload", {{"name", "乙"}, {"account", "B2"}}}});
    ASSERT_EQ(again["ok"], true) << again;
    EXPECT_EQ(register_rows(), "1:甲/甲别名/A1 3:丙//C1 4:丁// 5:乙//B2");
}

// The table import: an element whose account is registered is that row's update (a new
// name its rename, with its history); a name registered without an account is that row;
// whatever would make two rows share a name or an account refuses the whole import,
// naming its line, and stores nothing.
TEST_F(RegisterIdentity, TableImportUpdatesRegisteredAccountsAndRefusesTakenNames) {
    struct Case {
        const char* what;
        json rows;
        json reply;
        const char* rows_after;  // register_rows(), empty: as before
        const char* histories;   // histories(), empty: as before
    };
    const Case cases[] = {
        {"a registered account under a new name renames its row",
         {{{"account", "B1"}, {"name", "乙商行"}, {"credential", "pw"}, {"status", "冻结"}}},
         {{"data", {{"added", 0}, {"count", 1}, {"updated", 1}}}, {"ok", true}},
         "1:甲/甲别名/A1 2:乙商行//B1 3:丙//C1 4:丁//", "丁=丁的x5 丙=丙的x5 乙商行=乙的x5 甲=甲的x5"},
        {"a registered account without a name keeps the name",
         {{{"account", "B1"}, {"credential", "pw"}}},
         {{"data", {{"added", 0}, {"count", 1}, {"updated", 1}}}, {"ok", true}}, "", ""},
        {"a new account for a name registered without one",
         {{{"account", "D1"}, {"name", " 丁 "}}, {{"account", "E1"}, {"name", "戊"}}, {{"account", "E1"}, {"name", "戊"}}},
         {{"data", {{"added", 1}, {"count", 3}, {"updated", 2}}}, {"ok", true}},
         "1:甲/甲别名/A1 2:乙//B1 3:丙//C1 4:丁//D1 5:戊//E1", ""},
        {"a name-only element is the row of that name", {{{"name", "乙"}, {"district", "济宁"}}},
         {{"data", {{"added", 0}, {"count", 1}, {"updated", 1}}}, {"ok", true}}, "", ""},
        {"two accounts swap names in one import",
         {{{"account", "A1"}, {"name", "乙"}}, {{"account", "B1"}, {"name", "甲"}}},
         {{"data", {{"added", 0}, {"count", 2}, {"updated", 2}}}, {"ok", true}},
         "1:乙/甲别名/A1 2:甲//B1 3:丙//C1 4:丁//", "丁=丁的x5 丙=丙的x5 乙=甲的x5 甲=乙的x5"},
        {"a name another account holds",
         {{{"account", "E1"}, {"name", "戊"}}, {{"account", "X9"}, {"name", "丙"}}},
         json{{"error", "第 2 行（账号 X9）：客户名称「丙」已被另一条客户记录（账号 C1）使用，未导入任何客户"}, {"ok", false}, {"row", 2}}, "", ""},
        {"a registered account renamed onto another dealer's name", {{{"account", "B1"}, {"name", "丙"}}},
         json{{"error", "第 1 行（账号 B1）：客户名称「丙」已被另一条客户记录（账号 C1）使用，未导入任何客户"}, {"ok", false}, {"row", 1}}, "", ""},
        {"one new name for two new accounts",
         {{{"account", "E1"}, {"name", "戊"}}, {{"account", "F1"}, {"name", "戊 "}}},
         json{{"error", "第 1 行（账号 E1）：客户名称「戊」已被另一条客户记录（账号 F1）使用，未导入任何客户"}, {"ok", false}, {"row", 1}}, "", ""},
        {"a text with NUL", {{{"account", "E1"}, {"name", "戊"}}, {{"account", "F1"}, {"contact_name", std::string("a\0b", 3)}}},
         json{{"error", "第 2 行（账号 F1）：客户姓名含有空字符（NUL），未导入任何客户"}, {"ok", false}, {"row", 2}}, "", ""},
        {"an oversize text", {{{"name", std::string(1001, 'x')}}},
         json{{"error", "第 1 行：送达方描述超过 1000 个字符，未导入任何客户"}, {"ok", false}, {"row", 1}},
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const std::string before = register_rows(), history = histories();
        EXPECT_EQ(call("db_bulk_import", {{"payload", {{"rows", c.rows}}}}), c.reply);
        EXPECT_EQ(register_rows(), *c.rows_after ? std::string(c.rows_after) : before);
        EXPECT_EQ(histories(), *c.histories ? std::string(c.histories) : history);
    }
}

// A table import's update takes the element's non-empty fields: a column the table lacks
// (sent empty) leaves the stored value, so a frozen dealer imported again stays frozen; a
// new row gets the defaults.
TEST_F(RegisterIdentity, TableImportUpdateKeepsWhatTheElementLeavesEmpty) {
    struct Case {
        const char* what;
        json row;
        const char* after;  // "status/brand/district/balance" of the row of that account
    };
    const Case cases[] = {
        {"no status, brand or balance column", {{"account", "B1"}, {"status", ""}, {"brand", ""}, {"balance", 0}}, "冻结/ostvale/菏泽/12.5"},
        {"members left out", {{"account", "B1"}, {"name", "乙"}}, "冻结/ostvale/菏泽/12.5"},
        {"cells given", {{"account", "B1"}, {"status", "正常"}, {"brand", "molbrant"}, {"district", "济宁"}, {"balance", 3}}, "正常/molbrant/济宁/3.0"},
        {"a new account", {{"account", "E1"}, {"name", "戊"}, {"status", ""}, {"brand", ""}}, "正常/molbrant//0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        exec("UPDATE customers SET status = '冻结', brand = 'ostvale', district = '菏泽', balance = 12.5 WHERE id = 2");
        ASSERT_EQ(call("db_bulk_import", {{"payload", {{"rows", json::array({c.row})}}}})["ok"], true);
        const auto r = query("SELECT status || '/' || brand || '/' || coalesce(district, '') || '/' || printf('%.1f', balance) "
                             "FROM customers WHERE account = '" + c.row["account"].get<std::string>() + "'");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0][0].get<std::string>(), c.after);
    }
}

// An older folder may hold two rows of one name or one account: it keeps working (the
// rows are read, edited and renamed apart) and the health check names them, merging
// nothing.
TEST_F(RegisterIdentity, AFolderWithSharedNamesAndAccountsKeepsWorkingAndIsNamed) {
    exec("INSERT INTO customers (id, name, account, district) VALUES (5, '丙 ', 'C2', '济宁'), (6, '己', 'C1', '济宁'), "
         "(7, '己', 'C1', '济宁'), (8, '庚', ' C2', '济宁')");
    EXPECT_EQ(call("db_get_all")["data"].size(), 8u);
    // Editing what is not shared is allowed, so is renaming one of them apart; the name and
    // account sent back as the row shows them keep their stored text, so "丙 "'s own history
    // is not merged into 丙's.
    exec("INSERT INTO sales (customer, materialName) VALUES ('丙 ', '丙 的')");
    EXPECT_EQ(update(5, {{"name", "丙"}, {"contact_info", "138"}, {"account", "C2"}}), kOk);
    EXPECT_EQ(update(8, {{"name", "庚"}, {"account", "C2"}}), kOk);
    EXPECT_EQ(call("db_bulk_import", {{"payload", {{"rows", {{{"account", "C2 "}, {"name", "丙"}, {"district", "菏泽"}}}}}}})["ok"], true);
    EXPECT_EQ(query("SELECT name, account FROM customers WHERE id IN (5, 8) ORDER BY id"), json::parse(R"([["丙 ", "C2"], ["庚", " C2"]])"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales WHERE customer = '丙 '"), 1);
    EXPECT_EQ(update(7, {{"contact_info", "139"}}), kOk);
    // Moving onto a shared name stays refused.
    EXPECT_EQ(update(4, {{"name", "己"}}), refused("客户名称「己」已被另一条客户记录（账号 C1）使用，未保存"));

    json r = call("health_check");
    ASSERT_EQ(r["ok"], true) << r;
    json found = json::array();
    for (const auto& issue : r["issues"])
        if (issue["key"] == "duplicate-name" || issue["key"] == "duplicate-account") found.push_back(issue);
    EXPECT_EQ(found, json::parse(R"([
        {"canAutoFix": false, "count": 2, "key": "duplicate-name", "level": "error", "title": "重名客户",
         "detail": "2 个客户名称被多条客户记录共用：丙（2 条）、己（2 条）。同名记录的销售数据存在一起，抓取时会相互覆盖；请在「凭证管理」中改名或删除多余的记录，系统不会自动合并"},
        {"canAutoFix": false, "count": 2, "key": "duplicate-account", "level": "error", "title": "重复账号",
         "detail": "2 个客户账号被多条客户记录共用：C1（丙、己、己）；C2（丙 、庚）。每次抓取会把同一账号的数据记在每条记录名下，合计重复计算；请在「凭证管理」中删除多余的记录，系统不会自动合并"}])"));
    EXPECT_EQ(call("health_fix")["ok"], true);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers"), 8);

    // Renamed apart, the findings go.
    ASSERT_EQ(update(5, {{"name", "丙二"}}), kOk);
    ASSERT_EQ(update(7, {{"name", "己二"}, {"account", "C7"}}), kOk);
    ASSERT_EQ(update(6, {{"account", "C6"}}), kOk);
    ASSERT_EQ(update(8, {{"account", "C8"}}), kOk);
    const json after = call("health_check");
    for (const auto& issue : after["issues"])
        EXPECT_TRUE(issue["key"] != "duplicate-name" && issue["key"] != "duplicate-account") << issue;
}

}  // namespace
}  // namespace quorin::test

namespace quorin::test {
namespace {

// Texts that draw a name other than it is or hide a difference between two names.
struct Hidden {
    const char* typed;
    const char* stored;
};
constexpr Hidden kHidden[] = {
    {"经销商\u202Egnp.exe", "经销商gnp.exe"},                  // right-to-left override
    {"\u2066经销商\u2069\u200B", "经销商"},                      // isolate, zero-width space
    {"经\u200D销\u200C商\u2060", "经销商"},                      // joiners, word joiner
    {"\uFEFF\u3000经销商\u202A\u202C ", "经销商"},               // byte-order mark, embedding, spaces
};

// Every register command and every named record stores a name without those controls, so
// look-alike names are one name: the second of them is refused as a duplicate or updates
// the first.
TEST_F(RegisterIdentity, NamesAreStoredWithoutDirectionOrZeroWidthControlsOnEveryPath) {
    for (const Hidden& h : kHidden) {
        SCOPED_TRACE(h.typed);
        exec("DELETE FROM customers WHERE id > 4");
        ASSERT_EQ(call("db_add", {{"payload", {{"name", h.typed}, {"account", std::string("K\u200B1")},
                                               {"alias", h.typed}, {"district", std::string("\u202E济宁")}}}})["ok"],
                  true);
        EXPECT_EQ(query("SELECT name, account, alias, district FROM customers WHERE id > 4"),
                  (json{{h.stored, "K1", h.stored, "济宁"}}));
        const std::string id = std::to_string(scalar("SELECT id FROM customers WHERE id > 4").get<int>());
        // The look-alike names and accounts, through each command: one dealer.
        EXPECT_EQ(call("db_add", {{"payload", {{"name", std::string("\u200B") + h.stored}, {"account", "K9"}}}})["ok"], false);
        EXPECT_EQ(call("db_add", {{"payload", {{"name", "庚"}, {"account", "K1"}}}})["ok"], false);
        EXPECT_EQ(call("db_bulk_import", {{"payload", {{"rows", {{{"account", "K\u2060" "1"}, {"name", h.typed}, {"credential", "pw"}}}}}}}),
                  (json{{"data", {{"added", 0}, {"count", 1}, {"updated", 1}}}, {"ok", true}}));
        EXPECT_EQ(update(2, {{"name", h.typed}})["ok"], false);
        ASSERT_EQ(update(std::stoi(id), {{"alias", "\u200F简\u200E"}, {"district", "\uFEFF菏泽"}}), kOk);
        EXPECT_EQ(query("SELECT name, alias, district FROM customers WHERE id > 4"), (json{{h.stored, "简", "菏泽"}}));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers"), 5);
    }

    // Plans, the series of a material and the regions typed for a dealer name it as the
    // register does.
    json plan = {{"period", "2025-09"}};
    plan["dealers"] = json::array({{{"customer", kHidden[0].typed}, {"task", 1}, {"target", 2}}});
    plan["products"] = json::array({{{"product", "\u200B纯牛奶"}, {"customer", kHidden[1].typed}, {"target", 3}}});
    ASSERT_EQ(call("plan_save", {{"payload", plan}})["ok"], true);
    EXPECT_EQ(query("SELECT customer FROM sales_plan WHERE period = '2025-09'"), (json{{kHidden[0].stored}}));
    EXPECT_EQ(query("SELECT product, customer FROM new_product_plan WHERE period = '2025-09'"), json::array({json::array({"纯牛奶", "经销商"})}));
    ASSERT_EQ(call("product_series_add", {{"payload", {{"material", "\u202E纯牛奶250ml"}, {"series", "\u200B基础"}, {"l1", "液奶\uFEFF"}}}})["ok"], true);
    EXPECT_EQ(query("SELECT material, series, l1 FROM product_series"), (json{{"纯牛奶250ml", "基础", "液奶"}}));
    ASSERT_EQ(call("region_save", {{"list", json::array({{{"customer", kHidden[2].typed}, {"region", "\u2067华东\u2069"}}})}})["ok"], true);
    EXPECT_EQ(query("SELECT customer, region FROM customer_region_override WHERE region != ''"), json::array({json::array({"经销商", "华东"})}));
}

}  // namespace
}  // namespace quorin::test
