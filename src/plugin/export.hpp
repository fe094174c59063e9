// Writing report and plugin worksheets to a workbook where the user says: a given path,
// else a save dialog. Runs without the Db lock.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quorin::platform {
class Dialogs;
}

namespace quorin::plugin {

struct ExportDialog {
    std::string title;
    std::string suggested_name;  // only the part after its last "/" or "\" is offered
};

// {"ok": true, "path": written, "alt": written differs from the requested path},
// {"ok": false, "canceled": true} or {"ok": false, "error": text}. A path without
// ".xlsx" (in any letter case) at its end gets it appended.
json export_sheets(platform::Dialogs& dialogs, const json& sheets, const std::string& period,
                   const std::optional<std::string>& out_path, const ExportDialog& dialog);

}  // namespace quorin::plugin
