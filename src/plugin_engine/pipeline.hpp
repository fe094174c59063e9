// The declarative row pipeline of a table-processing plugin: the `steps` of its config.json
// filter, compute, group, sort and format rows and name the output sheet and columns.
//
//   if (auto err = validate_pipeline(config)) ...      // strict: step, type, message
//   PipelineRun run = run_pipeline(config["steps"], rows);
//   if (run.error) ...                                 // {"reason", "step", "type"}
//   auto sheet = output_sheet_spec(config["steps"]);   // {"columns", "sheet"}
//
// Execution is lenient where validation is strict: missing or mistyped members take their
// defaults. The caller's rows are never changed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "plugin_engine/table.hpp"

namespace quorin::plugin_engine {

struct PipelineValidationError {
    std::size_t index = 0;  // the offending step, 0 for the configuration as a whole
    std::string type;       // the step type, or "config"
    std::string message;
};
std::optional<PipelineValidationError> validate_pipeline(const json& config);

struct PipelineRun {
    std::vector<json> rows;
    json formats = json::object();  // field name -> format name, from every format step
    std::optional<json> error;      // {"reason", "step", "type"}: an unknown step type or field
};
// `fields` names the members the source's rows may hold, so a step naming one that no row of
// this period holds still runs; the rows' own members always count.
PipelineRun run_pipeline(const json& steps, const std::vector<json>& rows, const std::vector<std::string>& fields = {});

// The same over the compact form, for callers that fill a Table themselves; `rows` is not
// changed (a step copies what it must change). The table's columns are the fields its
// source's rows may hold, also when it has no rows.
struct TableRun {
    Table rows;
    json formats = json::object();
    std::optional<json> error;
};
TableRun run_pipeline(const json& steps, const Table& rows);
// The same, free to take the rows apart instead of copying what it changes.
TableRun run_pipeline(const json& steps, Table&& rows);

// A run over rows that come in parts, for a source too large to hold whole: the steps
// before the group step run on each part as it comes and the group keeps only its groups;
// the steps after it run once every part has come. The result is run_pipeline's over all
// the parts as one table, error included.
//
//   if (PartwiseRun::group_step(steps)) {
//       PartwiseRun run(steps, part);           // part: the source's columns, no rows yet
//       while (fill(part)) { run.add(part); clear part's rows }
//       TableRun result = run.finish(part);
//   }
class PartwiseRun {
public:
    // The group step of `steps` when they can run so: filter, compute and format steps up to
    // a group step, and no step of an unknown type after it; nothing otherwise.
    static std::optional<std::size_t> group_step(const json& steps);
    // `steps` must outlive the run; `input` has the columns every part will have.
    PartwiseRun(const json& steps, const Table& input);
    ~PartwiseRun();
    PartwiseRun(const PartwiseRun&) = delete;
    PartwiseRun& operator=(const PartwiseRun&) = delete;
    // Runs the steps before the group on `part`, which they change, and adds its rows.
    void add(Table& part);
    // The result; `part` is the table the parts came in (its storage holds their texts).
    TableRun finish(const Table& part);

private:
    struct State;
    const json& steps_;
    std::unique_ptr<State> state_;
};

// A run stops before its first step with {"reason", "step", "type"} when a step names a
// field that the rows cannot hold at that point: one that neither `fields` (the input's)
// nor an earlier compute or group step gives; the last output step's columns are judged
// against the fields the steps end with.
std::optional<json> unknown_field_error(const json& steps, const std::vector<std::string>& fields);

// The members a run can read when a group step comes (only what the steps up to it read
// survives it), so a loader may leave the others out; nothing when every member may matter.
std::optional<std::vector<std::string>> pipeline_input_columns(const json& steps);

// The field -> format map that a run reports beside its rows.
json pipeline_formats(const json& steps);

// From the last step of type "output": {"sheet": its sheet (any JSON value, "Sheet" when
// missing), "columns": [{"key", "name"}, ...]}; nothing when there is no output step.
std::optional<json> output_sheet_spec(const json& steps);
// Each column key -> "num" when every present value (not missing, null or "") has a
// numeric reading and there is at least one, else "text".
json column_kinds(const json& columns, const std::vector<json>& rows);

// The row-level steps, one at a time.
std::vector<json> apply_format_step(const std::vector<json>& rows, const json& fields);
std::vector<json> apply_compute_step(const std::vector<json>& rows, std::string_view expr, std::string_view field);
std::vector<json> filter_rows(const std::vector<json>& rows, std::string_view where);
// The numeric readings of one member over the rows, rows without one skipped.
std::vector<double> numeric_field_values(const std::vector<json>& rows, std::string_view field);
// The members `key` of the rows that are present and neither null nor empty text.
std::vector<json> present_column_values(const std::vector<json>& rows, std::string_view key);
// Output columns as {"key", "name"}: a text is both; an object gives its text "key" (else
// "") and its text "name" (else the key).
json normalize_output_columns(const json& columns);

}  // namespace quorin::plugin_engine
