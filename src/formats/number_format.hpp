// Telling dates from numbers: a workbook stores a date as a plain serial number and
// only the cell's number format says it is a date or a time.
#pragma once
#include <string_view>

namespace quorin::formats {

// True for the built-in number format ids that show a date or a time (including the
// East Asian built-in date formats).
bool is_builtin_date_format(int id);

// True when a format code shows a date or a time: it holds a day, month, year, hour or
// second token outside quoted text, escapes and bracketed parts, or an elapsed-time
// bracket such as [h].
bool is_date_format_code(std::string_view code);

}  // namespace quorin::formats
