// The phone's import body read as a stream: each item of its "credentials" list is built
// on its own and handed over, then let go, so reading costs what one item costs however
// many items (or however deep a nesting) the body holds. A tree of the whole body would
// cost many times its size: a 4 MiB list of empty objects is hundreds of megabytes.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorin::lan_sync {

struct ItemsRead {
    // Why the body is not taken, in the phone's words (ending "未导入任何数据"): not JSON,
    // not an object with one "credentials" list, or an item that is not an object of
    // texts and numbers.
    std::optional<std::string> refused;
    bool stopped = false;     // `each` said stop
    std::size_t items = 0;    // the list's items read so far
};

// Hands each item to `each` with its place in the list (from 1); `each` answers false to
// stop reading. An item is an object whose values are texts, numbers, true, false or
// null; a list or an object under one of `fields` is handed over as an empty one of its
// kind (for the caller's type check to name that field), under any other key it refuses
// the body at that item.
ItemsRead read_import_items(std::string_view body, std::span<const std::string_view> fields,
                            const std::function<bool(json& item, std::size_t place)>& each);

}  // namespace quorin::lan_sync
