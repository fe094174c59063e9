// The standard reason phrases of HTTP statuses, for the heads the program sends and for
// the messages that report a status it received.
#pragma once
#include <string>

namespace quorin::core {

// "Not Found" for 404; nullptr for a status without a standard phrase.
const char* http_reason_phrase(long status);

// The status with its standard reason phrase, "404 Not Found", or the number followed by
// " <unknown status code>" when there is none.
std::string http_status_text(long status);

}  // namespace quorin::core
