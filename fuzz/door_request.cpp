// What any local process can send the loopback door: a request head, judged by the door's
// rules, then a body parsed as a command's JSON. The input is the raw bytes of one request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "shell/http/request_head.hpp"

using namespace quorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t end = shell_http::head_end(bytes);
    if (end == std::string_view::npos) end = bytes.size();
    auto parsed = shell_http::parse_request_head(bytes.substr(0, end));
    if (parsed.head) {
        auto verdict = shell_http::check_request(*parsed.head, 8080, "0123456789abcdef0123456789abcdef");
        (void)parsed.head->query_param("token");
        (void)verdict;
    }
    if (auto value = core::parse_json_bounded(bytes.substr(end))) (void)core::to_json_text(*value);
    return 0;
}
