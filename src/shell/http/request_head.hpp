// The head of an HTTP/1.x request as the loopback door reads it, and the door's rules on
// it. Both work on the head alone, so a request is refused before any of its body is read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_head.hpp"

namespace quorin::shell_http {

// A head longer than this is refused (431); no browser request of the page comes near it.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 64;
// No command's arguments come near this; a larger body is refused (413) unread.
inline constexpr std::uint64_t kMaxBodyBytes = 64ull * 1024 * 1024;

// A body is parsed into values only when it holds at most this many (counted by a scan that
// keeps nothing): each value costs several times its text once parsed, so 30 million zeros
// in 60 MB would cost gigabytes before any command could refuse them.
inline constexpr std::size_t kMaxBodyValues = 4'000'000;
// A body up to this size is parsed on the connection loop; a larger one on a task of its
// own, so no other request waits for its parse.
inline constexpr std::size_t kParseOnLoopBytes = 256 * 1024;

// Whether the JSON text `body` holds more than `most` values (arrays' and objects' members
// and members' names, counted by their separators outside strings); one pass, no memory.
bool json_values_over(std::string_view body, std::size_t most);

// The door's own refusals, as the page shows them.
inline constexpr const char* kBodyTooLargeText = "请求数据过大（超过 64 MB），未执行";
inline constexpr const char* kHeadTooLargeText = "请求头过大，未执行";
inline constexpr const char* kMalformedRequestText = "请求格式错误，未执行";
inline constexpr const char* kTooManyValuesText = "请求数据的条目过多（超过 400 万个），未执行";

struct RequestHead {
    std::string method;
    std::string path;   // percent-decoded, without the query
    std::string query;  // raw, without "?"
    int minor_version = 1;  // HTTP/1.<minor>
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::uint64_t content_length = 0;
    bool keep_alive = true;

    // The value of the first header `name` (lower case), if any.
    const std::string* header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    // The percent-decoded value of the first query parameter `name`.
    std::optional<std::string> query_param(std::string_view name) const;
};

// Where the head ends in `buffer`: the offset just past the blank line, or npos.
std::size_t head_end(std::string_view buffer);

// A parsed head, or the status to refuse it with (400, 431, 501 or 505).
struct HeadParse {
    std::optional<RequestHead> head;
    int status = 0;
};
// `text` is the head up to and including its blank line.
HeadParse parse_request_head(std::string_view text);

// What the door does with a request, decided from its head.
enum class Route { Refuse, Invoke, Events, Asset };
struct Decision {
    Route route = Route::Refuse;
    int status = 0;          // when refused
    const char* text = "";   // plain-text body of a refusal
};
// The Host must be a loopback name (with our port or none) and come once; an Origin, if
// any, must be our own; commands and events need the token; a body may not pass the cap.
Decision check_request(const RequestHead& head, int port, std::string_view token);

// Judges a head while its lines are still arriving, so a request that no later line can
// save is refused (and its connection freed) without waiting for, or keeping, the rest.
// Every line is read as the whole head's parse reads it; the rules look at the request
// line, Host, Origin, X-MV-Token and the body's framing.
class EarlyJudge {
public:
    // `buffer` is everything received of this head so far (it only grows between calls).
    // A refusal when one is already certain.
    std::optional<Decision> feed(std::string_view buffer, int port, std::string_view token);

private:
    std::size_t next_ = 0;  // where the first line not yet looked at starts
    std::optional<RequestHead> head_;
    core::BodyLength body_;
};

// Constant-time comparison of a presented token with ours; an empty token never matches.
bool same_secret(std::string_view presented, std::string_view ours);

}  // namespace quorin::shell_http
