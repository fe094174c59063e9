#include "plugin/export.hpp"

#include "core/text.hpp"
#include "platform/dialogs.hpp"
#include "plugin_engine/workbook.hpp"

namespace quorin::plugin {

namespace {

bool ends_with_xlsx(const std::string& path) {
    if (path.size() < 5) return false;
    std::string tail = path.substr(path.size() - 5);
    for (char& c : tail) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return tail == ".xlsx";
}

}  // namespace

json export_sheets(platform::Dialogs& dialogs, const json& sheets, const std::string& period,
                   const std::optional<std::string>& out_path, const ExportDialog& dialog) {
    std::string target;
    if (out_path && !out_path->empty()) {
        target = *out_path;
    } else {
        std::string suggested = dialog.suggested_name;
        if (auto cut = suggested.find_last_of("\\/"); cut != std::string::npos) suggested = suggested.substr(cut + 1);
        auto chosen = dialogs.save(platform::SaveRequest{dialog.title, suggested, {}});
        if (!chosen) return json{{"canceled", true}, {"ok", false}};
        target = core::utf8_lossy(chosen->string());
    }
    if (!ends_with_xlsx(target)) target += ".xlsx";
    auto written = plugin_engine::export_workbook(sheets.is_array() ? sheets : json::array(), period, target);
    if (!written) return core::reply_error(written.error);
    const std::string path = written.path.string();
    return core::reply_ok_with({{"alt", path != target}, {"path", path}});
}

}  // namespace quorin::plugin
