// What any device on the LAN can send the sync server: the bytes of one request, split at
// the end of its head as the server splits them, the head parsed and its target judged,
// and the body read as the credentials import reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"
#include "lan_sync/wire.hpp"

using namespace quorin;
using namespace quorin::lan_sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto end = find_head_end(bytes);
    std::string_view head = end ? bytes.substr(0, *end) : bytes;
    RequestHead parsed = parse_head(head);
    TargetParts target = token_from_query(parsed.target);
    // The reply echoes nothing of the request but must stay well-formed whatever came in.
    std::string reply = http_response(parsed.method.empty() ? 400 : 404,
                                      json{{"path", target.path}, {"method", parsed.method}});
    if (reply.find("\r\n\r\n") == std::string::npos) std::abort();
    if (end) {
        std::string_view body = bytes.substr(*end + 4);
        if (parsed.content_length < body.size()) body = body.substr(0, parsed.content_length);
        std::string text = core::utf8_lossy(body);
        if (auto value = core::parse_json_bounded(text)) (void)core::to_json_text(*value);
    }
    return 0;
}
