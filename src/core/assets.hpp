// The page's files, embedded into the program at build time.
#pragma once
#include <span>
#include <string_view>

namespace quorin::core {

struct Asset {
    std::string_view path;  // URL path: "/index.html", "/assets/index-abc.js", "/__mv/adapter.js"
    std::string_view mime;
    std::string_view bytes;
};

std::span<const Asset> embedded_assets();  // defined by the generated assets.cpp
const Asset* find_asset(std::string_view path);

}  // namespace quorin::core
