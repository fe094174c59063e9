// What any local process can send the loopback door: a request head, judged by the door's
// rules, then a body parsed as a command's JSON. The input is the raw bytes of one request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "shell/http/request_head.hpp"

using namespace quorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t end = shell_http::head_end(bytes);
    const bool whole_head = end != std::string_view::npos;
    if (!whole_head) end = bytes.size();
    const std::string_view token = "0123456789abcdef0123456789abcdef";
    auto parsed = shell_http::parse_request_head(bytes.substr(0, end));
    bool refused = !parsed.head;
    if (parsed.head) {
        auto verdict = shell_http::check_request(*parsed.head, 8080, token);
        (void)parsed.head->query_param("token");
        refused = verdict.route == shell_http::Route::Refuse;
    }
    // The head as it arrives, in growing pieces: a refusal made before its end must be one
    // the whole head gets too, or the door would turn away a request it should serve.
    shell_http::EarlyJudge judge;
    for (std::size_t cut = 1; cut < end; cut += 1 + cut / 4) {
        if (auto early = judge.feed(bytes.substr(0, cut), 8080, token)) {
            if (whole_head && !refused) std::abort();
            break;
        }
    }
    if (auto value = core::parse_json_bounded(bytes.substr(end))) (void)core::to_json_text(*value);
    return 0;
}
