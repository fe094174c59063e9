// What a plugin package or the report editor can hand the engine: the input is read both as
// a formula text (lexed, parsed, evaluated, checked, translated to a spreadsheet formula and
// from plain words) and as a pipeline configuration (validated, then run over a few rows).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "plugin_engine/formula.hpp"
#include "plugin_engine/pipeline.hpp"
#include "plugin_engine/report.hpp"
#include "plugin_engine/workbook.hpp"

using namespace quorin;
using namespace quorin::plugin_engine;

namespace {

const std::vector<json>& sample_rows() {
    static const std::vector<json> rows = {
        json::parse(R"({"a":1,"b":"2","c":true,"d":null,"r":"东区","e":[1],"actual":5.5,"task":0})"),
        json::parse(R"({"a":-3.5,"b":"x","c":false,"r":"西区","o":{"k":1},"actual":"1e3","task":7})"),
        json::parse(R"({"a":9007199254740993,"b":" 7 ","r":"","actual":-0.0})"),
        json("not an object"),
    };
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& rows = sample_rows();

    Formula formula(text);
    for (const json& row : rows) {
        (void)formula.eval(row);
        (void)row_passes_filter(text, row);
    }
    (void)validate_formula(text);
    (void)translate_formula(text, "customer");
    LetterMap letters = {{"a", "A"}, {"b", "B"}, {"actual", "C"}, {"task", "AA"}};
    json column = {{"key", "k"}, {"expr", std::string(text)}};
    if (column_formula(column, letters)) {
        std::string f = expr_to_excel_formula(text, 3, letters);
        (void)spreadsheet_can_parse(text, f, letters);
    }

    if (auto config = core::parse_json_bounded(text)) {
        (void)validate_pipeline(*config);
        const json& steps = config->is_object() && config->contains("steps") ? (*config)["steps"] : *config;
        auto run = run_pipeline(steps, rows);
        if (auto sheet = output_sheet_spec(steps)) (void)column_kinds((*sheet)["columns"], run.rows);
        (void)build_report_sheets(json::object({{"reach", json(rows)}}), *config);
    }
    return 0;
}
