// The "data-updated" event that tells the page a crawl stored new data.
#pragma once
#include <string>

#include "core/dispatcher.hpp"

namespace quorin::sales {

inline constexpr const char* kDataUpdatedEvent = "data-updated";

// Emits "data-updated" with {"message": message, "ts": milliseconds since the Unix epoch
// (0 before it)} to every page. A failed emit is dropped.
void emit_data_updated(const core::App& app, const std::string& message);

}  // namespace quorin::sales
