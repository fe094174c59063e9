#include "sales/events.hpp"

#include <algorithm>

#include "core/clock.hpp"

namespace quorin::sales {

void emit_data_updated(const core::App& app, const std::string& message) {
    const std::int64_t ts = std::max<std::int64_t>(0, core::clock().now_ms());
    try {
        app.emit(kDataUpdatedEvent, json{{"message", message}, {"ts", ts}});
    } catch (...) {
        // The page learns about new data on its next read; a failed notice changes nothing.
    }
}

}  // namespace quorin::sales
