// Questions to the local model: the command body of `ai_ask` and the handlers of its
// task types. Each handler answers an AiTaskResult: {ok: true, data} or {ok: false, error}.
#pragma once
#include <string>
#include <string_view>

#include "ai/sql_guard.hpp"
#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::ai {

extern const char* const kDemoTableQuery;

// The prompt that asks the model for one read-only statement over `sales`.
std::string table_sql_prompt(std::string_view question);
// The model's answer without code fences and a leading "SQL:" label.
std::string clean_model_sql(std::string_view answer);

// A table question. The Db lock is only tested first (a poisoned lock answers at once);
// neither the model run nor the statement holds it: the statement runs in a process of
// its own, on a read-only connection to the database file.
json answer_table_question(core::Db& db, std::string_view question, bool mock, const QueryLimits& limits = {});

// The built-in notes that match the question, best first, at most three, as source labels.
json market_sources(std::string_view question);
json answer_market_question(std::string_view question, bool mock);

// The command body. It may take minutes (a model run), so it runs as an asynchronous
// command. One question runs at a time: another asked meanwhile is answered at once.
json ai_ask(core::Db& db, const json& payload, const QueryLimits& limits = {});

}  // namespace quorin::ai
