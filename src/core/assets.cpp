/*
 * Finds an embedded file by exact path; an empty path matches nothing.
 */
#include "core/assets.hpp"

namespace quorin::core {
const Asset* find_asset(std::string_view path) {
    for (const auto& a : embedded_assets())
        if (!a.path.empty() && a.path == path) return &a;
    return nullptr;
}
}  // namespace quorin::core
