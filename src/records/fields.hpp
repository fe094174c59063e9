// How the record commands read page payloads and database values. The page sends loose
// JSON; the record commands read it with core's readers, each of which says exactly what
// counts and what the fallback is, so a command's rules read as a list of calls.
#pragma once
#include <string_view>

#include "core/db.hpp"
#include "core/json.hpp"
#include "core/schema.hpp"

namespace quorin::records {

using core::finite_or_null;
using core::int_or_zero;
using core::member;
using core::number_or_zero;
using core::text_or_empty;
using core::utf8_text;

using core::is_missing_table;

}  // namespace quorin::records
