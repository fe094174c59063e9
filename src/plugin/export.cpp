/*
 * Settles the target path from the caller or the save dialog, adds a missing ending, then hands
 * the sheets to the workbook writer; a cancelled dialog returns before anything is written.
 */
#include "plugin/export.hpp"

#include "core/text.hpp"
#include "platform/dialogs.hpp"
#include "plugin_engine/workbook.hpp"

namespace quorin::plugin {

namespace {

bool ends_with_xlsx(const std::string& path) {
    return path.size() >= 5 && core::iequals_ascii(std::string_view(path).substr(path.size() - 5), ".xlsx");
}

}  // namespace

json export_sheets(platform::Dialogs& dialogs, const json& sheets, const std::string& period,
                   const std::optional<std::string>& out_path, const ExportDialog& dialog) {
    std::string target;
    if (out_path && !out_path->empty()) {
        target = *out_path;
    } else {
        std::string suggested = dialog.suggested_name;
        // Either separator counts: "a/b\c.xlsx" becomes "c.xlsx".
        if (auto cut = suggested.find_last_of("\\/"); cut != std::string::npos) suggested = suggested.substr(cut + 1);
        auto chosen = dialogs.save(platform::SaveRequest{dialog.title, suggested, {}});
        if (!chosen) return json{{"canceled", true}, {"ok", false}};
        target = core::utf8_lossy(chosen->string());
    }
    if (!ends_with_xlsx(target)) target += ".xlsx";
    auto written = plugin_engine::export_workbook(sheets.is_array() ? sheets : json::array(), period, target);
    if (!written) return core::reply_error(written.error);
    const std::string path = written.path.string();
    // The comparison uses the target after the ending was added, so asking for "r" and getting
    // "r.xlsx" leaves alt false.
    return core::reply_ok_with({{"alt", path != target}, {"path", path}});
}

}  // namespace quorin::plugin
