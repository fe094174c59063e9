#include "shell/gtk/app_icon.hpp"

namespace quorin::shell_gtk {

// A rounded tile in the brand's blue with a white ring and tail: the letter Q.
std::string_view app_icon_svg() {
    return R"SVG(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs>
    <linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#3b82f6"/>
      <stop offset="1" stop-color="#1d4ed8"/>
    </linearGradient>
  </defs>
  <rect x="8" y="8" width="240" height="240" rx="52" fill="url(#g)"/>
  <circle cx="124" cy="120" r="64" fill="none" stroke="#ffffff" stroke-width="26"/>
  <path d="M150 150 L196 198" stroke="#ffffff" stroke-width="28" stroke-linecap="round"/>
</svg>
)SVG";
}

}  // namespace quorin::shell_gtk
