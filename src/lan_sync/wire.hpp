// The small, fixed subset of HTTP/1.1 the phone app speaks: one request per connection,
// a head of at most 64 KiB whose lines end in CR LF, a body only by one Content-Length of
// 1 byte to 4 MiB (read as the loopback door reads it), and one JSON reply with a fixed
// head, after which the connection is closed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorin::lan_sync {

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kHeadLimit = 65536;      // reading stops once this much holds no end
inline constexpr std::size_t kBodyLimit = 4194304;    // a larger announced body is not read

// The offset of the first CR LF CR LF in `buffer`, searching from `from` (callers pass
// where the previous search could not have matched).
std::optional<std::size_t> find_head_end(std::string_view buffer, std::size_t from = 0);
// The offset of the first LF at or after `from` that no CR comes right before.
std::optional<std::size_t> find_bare_lf(std::string_view buffer, std::size_t from = 0);

struct RequestHead {
    std::string method;
    std::string target;
    std::uint64_t content_length = 0;
    bool length_announced = false;  // the head has a Content-Length field
    // The status a head is refused with before anything of its body is used: 400 for a
    // line that is no header, a bare LF, or a length that is not one Content-Length of digits, 501
    // for a transfer coding, 413 for a length of more than 18 digits. 0 when it stands.
    int refusal = 0;
};

// Parses the head bytes before CR LF CR LF (invalid UTF-8 replaced). Lines end in CR LF,
// as at the door: a LF without its CR is refused (400), never taken as a line's end, so
// the two servers cannot split one head differently. The request line's parts are split
// at any Unicode white space.
RequestHead parse_head(std::string_view head_bytes);

// The path and the "token=" value of a request target. Nothing is decoded; the last
// "token=" piece counts; no piece gives the empty token.
struct TargetParts {
    std::string path;
    std::string token;
};
TargetParts token_from_query(std::string_view target);

// The whole response: status line, the four fixed headers, the compact JSON body.
std::string http_response(int status, const json& body);
// The same for a body already written as compact JSON text.
std::string http_response_text(int status, std::string_view body_text);

// The replies that need no data work.
json ping_reply(int port);
json bad_request_reply();
// A head past kHeadLimit, still without its end.
json head_too_large_reply();
json forbidden_reply();
json bad_path_reply();  // 400: a path with a ".." segment
json not_found_reply();
json failure_reply(const std::string& message);  // 500 with the failure's own text
// The phone's text for a head refused for its framing (RequestHead::refusal), and for
// an import body announced over kBodyLimit (413), which is never read.
json framing_refusal_reply(int status);
// An import that stores nothing, with the phone's own text (which says so): a body cut
// short (400), a body the import does not take (400), or no room to hold it now (503).
json import_refusal_reply(int status, const std::string& message);
inline constexpr const char* kBodyCutShort = "同步数据未完整送达（连接中断或超时），未导入任何数据";
inline constexpr const char* kImportWithoutLength = "同步数据缺少 Content-Length（数据长度），未导入任何数据";
inline constexpr const char* kImportBusy = "手机同步繁忙，请稍后重试，未导入任何数据";

}  // namespace quorin::lan_sync
