// The application's icon (window and tray), drawn as SVG and kept in the program.
#pragma once
#include <string_view>

namespace quorin::shell_gtk {
std::string_view app_icon_svg();
}
