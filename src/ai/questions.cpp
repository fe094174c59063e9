/*
 * Turns one question from the user into a JSON reply, using the local model, built-in notes or the
 * sales table. `ai_ask` checks the payload, takes the single turn and hands over to the chat,
 * market or table handler, then reshapes that handler's ok/data or ok/error object into the
 * command's reply. A table question takes two steps: the model writes a statement, and a child
 * process runs it. In demo mode no model is started, yet a table question still runs a fixed
 * statement over the real store.
 */
#include "ai/questions.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <vector>

#include "ai/package.hpp"
#include "ai/query_child.hpp"
#include "ai/runner.hpp"
#include "core/db.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quorin::ai {

// Yields one row per region, which the demo summary relies on when it calls the row count a number
// of regions. Dividing by 10000 turns yuan into wan: 25000 becomes 2.5.
const char* const kDemoTableQuery =
    "SELECT region, SUM(netRevenue)/10000 AS rev_wan FROM sales GROUP BY region ORDER BY rev_wan DESC LIMIT 10";

namespace {

// Upper bounds on the model's output, passed to `run_local_inference`. The market prompt asks for
// a structured text of up to 300 characters, so its bound is twice the others.
constexpr std::uint32_t kChatTokens = 256;
constexpr std::uint32_t kTableTokens = 256;
constexpr std::uint32_t kMarketTokens = 512;

// The prompt describes the table to the model through this text and the examples alone, so a
// column renamed in the store has to be renamed here and in the fixed statements too.
constexpr const char* kSalesSchemaText =
    "sales 表（每行一条物料销售明细）：\n"
    "- period TEXT 期间（格式 YYYY-MM）\n"
    "- region TEXT 区域\n"
    "- customer TEXT 客户名称\n"
    "- materialCode TEXT 物料编码\n"
    "- materialName TEXT 物料描述\n"
    "- productSeries TEXT 产品系列\n"
    "- qtyEA REAL 不含赠数量（EA，门户报表「交货数量（EA）」）\n"
    "- qtyGiftEA REAL 赠品数量（EA，门户报表「交货数量（赠品EA）」；含赠数量 = qtyEA + qtyGiftEA）\n"
    "- qtyNetWeight REAL 净重（KG）\n"
    "- taxableRevenue REAL 含税收入（元）\n"
    "- tax REAL 税额（元）\n"
    "- netRevenue REAL 不含税收入（元）\n"
    "金额单位为元；需要万元显示时除以 10000。";

constexpr const char* kTableSqlExamples =
    "示例：\n"
    "问题：上个月华东区销量前三的客户\n"
    "SQL: SELECT customer, SUM(qtyEA) AS total FROM sales WHERE region = '华东区' AND period = '2026-08' GROUP BY "
    "customer ORDER BY total DESC LIMIT 3\n"
    "\n"
    "问题：各区域不含税收入占比\n"
    "SQL: SELECT region, SUM(netRevenue) / 10000 AS rev_wan FROM sales GROUP BY region ORDER BY rev_wan DESC";

// `keywords` is a list separated by spaces, and `pick_notes` looks for each word as a plain
// substring of the question. `title` and `text` together form the line given to the model.
struct MarketNote {
    const char* title;
    const char* keywords;
    const char* text;
};

// The order matters: notes with equal scores keep it. The array lasts as long as the program, so
// the pointers `pick_notes` returns stay valid.
constexpr std::array<MarketNote, 4> kMarketKnowledge{{
    {"区域结构", "区域 地区 华东 华北 华南 西南 分布",
     "区域分析要点：对比各区域不含税收入占比与销量占比，识别集中度；重点关注增速最快与下滑最快的区域；区域结构变化反映渠道与市场重心迁移。"},
    {"产品系列", "产品 系列 品类 SKU 物料",
     "产品系列分析要点：按产品系列聚合收入与销量，识别主力系列与增长系列；关注系列收入集中度（前几大系列占比）；新品系列的上量速度是增长关键信号。"},
    {"客户结构", "客户 大客户 集中度 头部",
     "客户分析要点：头部客户集中度（Top10 客户收入占比）；客户流失与新增信号；单客户多系列渗透率；重点客户的任务达成率。"},
    {"趋势对比", "趋势 环比 同比 增长 下滑 月份 期间",
     "趋势分析要点：对比本期与上期/同期收入与销量；增长与下滑幅度（环比、同比）；季节性波动判断；连续多月趋势识别拐点。"},
}};

json task_ok(json data) { return {{"ok", true}, {"data", std::move(data)}}; }
json task_error(const std::string& error) { return {{"ok", false}, {"error", error}}; }

std::string note_line(const MarketNote& note) { return std::string("【") + note.title + "】" + note.text; }

// The first `count` characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
    // `i` counts bytes and `seen` counts characters. Text shorter than `count` characters comes
    // back whole.
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        // Steps over the lead byte, then over continuation bytes (10xxxxxx), so a cut never splits
        // a character. The three bytes of 【 move `i` from 0 to 3 and count once.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

// The notes whose keywords occur in the question, by score (stable), at most three.
std::vector<const MarketNote*> pick_notes(std::string_view question) {
    // For "华东区域客户增长" the region note scores 2 (区域, 华东), the customer note 1 and the trend note 1,
    // so they come back in that order. The product note scores 0 and is left out.
    std::vector<std::pair<int, const MarketNote*>> scored;
    for (const auto& note : kMarketKnowledge) {
        int score = 0;
        std::string_view keywords = note.keywords;
        while (!keywords.empty()) {
            auto sp = keywords.find(' ');
            auto word = keywords.substr(0, sp);
            if (!word.empty() && question.find(word) != std::string_view::npos) ++score;
            // The last word has no space after it. Without the test, `npos + 1` would wrap to 0
            // and the loop would start over on the same word forever.
            keywords = sp == std::string_view::npos ? std::string_view() : keywords.substr(sp + 1);
        }
        if (score > 0) scored.emplace_back(score, &note);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const MarketNote*> out;
    for (std::size_t i = 0; i < scored.size() && i < 3; ++i) out.push_back(scored[i].second);
    return out;
}

json sources_of(const std::vector<const MarketNote*>& notes) {
    json sources = json::array();
    // Twelve characters hold the bracketed title and the start of the text: the region note gives
    // "【区域结构】区域分析要点".
    for (const auto* note : notes) sources.push_back(first_chars(note_line(*note), 12));
    return sources;
}

json chat_answer(std::string_view question, bool mock) {
    if (mock)
        return task_ok({{"answer", "（开发模式演示）已收到问题：「" + std::string(question) +
                                       "」。安装 AI 分析插件并关闭开发模式后，将由本地大模型回答。"},
                        {"mock", true}});
    auto outcome = run_local_inference("请用中文简要回答：" + std::string(question), kChatTokens);
    if (!outcome.ok) return task_error(outcome.text);
    return task_ok({{"answer", outcome.text}, {"mock", false}});
}

// The statement runs in a process of its own over a read-only connection, outside the Db
// lock: however long it takes (up to its deadline) and whatever memory or temporary files
// it needs (up to its limits), crawls, the scheduler and every command go on.
json table_query_reply(const std::string& sql, bool mock, const QueryLimits& limits) {
    QueryResult result;
    try {
        // The bound on temporary storage follows the store: a larger user's whole-table
        // grouping needs more than a small one's.
        result = run_query_in_child(core::db_path(), sql, limits, child_limits_for(core::db_path()));
    } catch (const std::bad_alloc&) {
        // This is memory running out in this process while it holds the reply. A child that runs
        // out comes back as an ordinary failed result below.
        return task_error("查询执行失败：查询结果超出可用内存");
    }
    // SQLite keeps the primary code in the low byte and details above it. A failed read is 266 (10
    // + 256), and the mask brings it back to 10, `SQLITE_IOERR`.
    if (!result.ok) {
        // A fault of the database itself, not of the model's statement, is named as every
        // command names it, and logged.
        const int code = result.sqlite_code & 0xff;
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB || code == SQLITE_IOERR) {
            core::log_line("app", "table question: " + result.error);
            return task_error("查询执行失败：" + core::db_failure_text(core::DbError(code, result.error)));
        }
        return task_error("查询执行失败：" + result.error);
    }
    // Taken before `result.rows` is moved into the reply, as are the tests for an empty result.
    const auto count = std::to_string(result.rows.size());
    std::string summary;
    if (result.rows.empty() && result.row_dropped)
        // Not "0 rows": there was a row, too large to show.
        summary = "查询完成：第 1 行结果超过 " + core::size_limit_text(limits.max_text_bytes) + " 的显示上限，未能显示。";
    else if (mock) summary = "（开发模式演示）已按区域汇总不含税收入，共 " + count + " 个区域。";
    else summary = "查询完成：" + count + " 行结果。";
    // With no rows to show, the sentence about the oversized first row already explains the
    // result. The `truncated` flag below is set in either case.
    if (result.truncated && !result.rows.empty()) summary += "（仅显示前 " + count + " 行）";
    json data = {{"sql", sql}, {"rows", std::move(result.rows)}, {"columns", result.columns},
                 {"summary", summary}, {"mock", mock}};
    if (result.truncated) data["truncated"] = true;
    return task_ok(std::move(data));
}

// Whether the Db lock is poisoned, tested without keeping it.
bool db_poisoned(core::Db& db) { return !core::lock_db(db); }

}  // namespace

// The prompt ends in "SQL:" so that the model goes on with the statement itself. Its rules are
// only a request to the model: the limits on what runs are applied later.
std::string table_sql_prompt(std::string_view question) {
    return std::string("你是 SQL 专家。根据表结构把用户问题转成一条只读 SQL（仅允许 SELECT 单语句，不得使用分号、不得包含任何写操作）。\n") +
           kSalesSchemaText + "\n" + kTableSqlExamples + "\n" + "只输出 SQL 本身，不要任何解释或代码块标记。\n" +
           "用户问题：" + std::string(question) + "\nSQL:";
}

// Fences go first, since a label may stand inside them: "```sql", a line "SQL: SELECT 1" and a
// closing "```" become "SELECT 1". `s` stays a view into `answer` until the final copy.
std::string clean_model_sql(std::string_view answer) {
    std::string_view s = answer;
    if (s.starts_with("```")) {
        s.remove_prefix(3);
        if (s.starts_with("sql")) s.remove_prefix(3);
        else if (s.starts_with("json")) s.remove_prefix(4);
    }
    s = core::trim_ws(s);
    while (s.ends_with("```")) s.remove_suffix(3);
    s = core::trim_ws(s);
    // The labels cover both the ASCII and the full-width colon. At most one is removed.
    for (std::string_view label : {"SQL:", "sql:", "SQL：", "sql："}) {
        if (s.starts_with(label)) {
            s = core::trim_ws(s.substr(label.size()));
            break;
        }
    }
    return std::string(s);
}

json answer_table_question(core::Db& db, std::string_view question, bool mock, const QueryLimits& limits) {
    // A poisoned lock still answers before the model is asked; neither the model nor the
    // statement holds the lock.
    if (db_poisoned(db)) return task_error(std::string("数据库锁异常：") + core::kPoisonedText);
    if (mock) return table_query_reply(kDemoTableQuery, true, limits);
    auto outcome = run_local_inference(table_sql_prompt(question), kTableTokens);
    if (!outcome.ok) return task_error(outcome.text);
    auto sql = clean_model_sql(outcome.text);
    // An answer in prose or an empty one stops here, before a child process is started for it.
    if (!starts_with_query_keyword(sql)) return task_error("模型未生成有效 SQL");
    return table_query_reply(sql, false, limits);
}

json market_sources(std::string_view question) { return sources_of(pick_notes(question)); }

// The sources and the prompt are built from the same notes, so the labels name what the model was
// given. The demo answer is fixed text, but its sources still follow the question.
json answer_market_question(std::string_view question, bool mock) {
    auto notes = pick_notes(question);
    json sources = sources_of(notes);
    if (mock) {
        std::string answer = "【开发模式演示】基于本地知识库分析：\n结论：" + std::string(question) +
                             "\n关键要点：\n"
                             "1. 区域结构：华东/华南为收入主力区域，需重点观察占比变化。\n"
                             "2. 产品系列：主力系列贡献主要收入，关注新品上量速度。\n"
                             "3. 客户集中度：头部客户集中度较高，需关注大客户依赖风险。\n"
                             "建议：结合本期销售明细与计划值，对下滑区域和大客户做逐项核对。";
        return task_ok({{"answer", answer}, {"sources", sources}, {"mock", true}});
    }
    std::vector<std::string> lines;
    for (const auto* note : notes) lines.push_back(note_line(*note));
    std::string context = core::join(lines, "\n");
    // Empty only when no note matched. The model is still asked, but told that it has no material,
    // and `sources` is an empty array.
    if (context.empty()) context = "（暂无匹配资料，请基于通用市场分析方法回答，并明确提示数据有限）";
    std::string prompt =
        "你是市场分析专家。基于以下本地资料，回答用户的市场分析问题，输出结构化分析（结论 / 关键要点 / 建议），控制在 300 "
        "字以内，不要编造资料中没有的数据。\n资料：\n" +
        context + "\n用户问题：" + std::string(question) + "\n分析：";
    auto outcome = run_local_inference(prompt, kMarketTokens);
    if (!outcome.ok) return task_error(outcome.text);
    return task_ok({{"answer", outcome.text}, {"sources", sources}, {"mock", false}});
}

json ai_ask(core::Db& db, const json& payload, const QueryLimits& limits) {
    std::string type = "chat";
    std::string question;
    // A payload that is not an object leaves the question empty and is refused below. A missing,
    // empty or non-string type means "chat".
    if (payload.is_object()) {
        auto t = payload.find("type");
        if (t != payload.end() && t->is_string() && !t->get<std::string>().empty()) type = t->get<std::string>();
        auto q = payload.find("question");
        if (q != payload.end() && q->is_string()) question = core::trim_ws_copy(q->get<std::string>());
    }
    if (question.empty()) return core::reply_error("请输入问题");
    // "report" has no handler of its own: it is answered as chat, and the reply still carries the
    // type "report".
    if (type != "market" && type != "table" && type != "chat" && type != "report")
        return core::reply_error("未知任务类型");
    const bool mock = ai_mock_mode();
    // One question at a time: each may start a model and a statement's process of its own.
    // A question asked meanwhile is answered at once instead of waiting unseen behind it.
    static std::mutex one_question;
    // The lock is shared by all callers and held until this function returns, by an exception too,
    // so it covers both the model run and the statement.
    std::unique_lock<std::mutex> turn(one_question, std::try_to_lock);
    if (!turn.owns_lock()) return core::reply_error("上一个问题仍在查询，请稍候再问");
    json result;
    if (type == "market") result = answer_market_question(question, mock);
    else if (type == "table") result = answer_table_question(db, question, mock, limits);
    else result = chat_answer(question, mock);

    auto ok = result.find("ok");
    // The type is tested before `get<bool>()`, which throws on a value that is not a boolean.
    // Anything but a true `ok` is treated as a failure.
    if (ok != result.end() && ok->is_boolean() && ok->get<bool>()) {
        auto data = result.find("data");
        return {{"ok", true}, {"type", type}, {"data", data == result.end() ? json() : *data}};
    }
    // The handler's own text passes through unchanged; the general one stands in only when there
    // is none.
    auto error = result.find("error");
    return {{"ok", false}, {"error", error == result.end() ? json("AI 调用失败") : *error}};
}

}  // namespace quorin::ai
