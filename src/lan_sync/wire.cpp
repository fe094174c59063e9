#include "lan_sync/wire.hpp"

#include <vector>

#include "core/http_status.hpp"
#include "core/text.hpp"

namespace quorin::lan_sync {

std::optional<std::size_t> find_head_end(std::string_view buffer, std::size_t from) {
    auto at = buffer.find("\r\n\r\n", from);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

namespace {

// Decodes one UTF-8 sequence of already-valid text starting at `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return c;
}

// Pieces of `line` between runs of Unicode white space.
std::vector<std::string> split_ws(std::string_view line) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < line.size();) {
        std::size_t start = i;
        char32_t c = next_code_point(line, i);
        if (core::is_unicode_white_space(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(line.substr(start, i - start));
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

}  // namespace

std::uint64_t read_content_length(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return 0;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

RequestHead parse_head(std::string_view head_bytes) {
    std::string text = core::utf8_lossy(head_bytes);
    RequestHead head;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::string_view line = std::string_view(text).substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            auto parts = split_ws(line);
            if (parts.size() > 0) head.method = parts[0];
            if (parts.size() > 1) head.target = parts[1];
            first = false;
        } else {
            static constexpr std::string_view kName = "content-length:";
            std::string lower = core::ascii_lower(line);
            if (lower.compare(0, kName.size(), kName) == 0)
                head.content_length = read_content_length(core::trim_ws(std::string_view(lower).substr(kName.size())));
        }
        if (lf == std::string::npos) break;
        pos = lf + 1;
    }
    return head;
}

TargetParts token_from_query(std::string_view target) {
    TargetParts out;
    auto q = target.find('?');
    out.path = std::string(target.substr(0, q));
    if (q == std::string_view::npos) return out;
    std::string_view query = target.substr(q + 1);
    while (true) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (piece.substr(0, 6) == "token=") out.token = std::string(piece.substr(6));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string http_response(int status, const json& body) { return http_response_text(status, core::to_json_text(body)); }

std::string http_response_text(int status, std::string_view text) {
    // Four statuses carry their own phrase; every other one is sent as a server error.
    const bool own_phrase = status == 200 || status == 400 || status == 403 || status == 404;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                      (own_phrase ? core::http_reason_phrase(status) : "Internal Server Error") +
                      "\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json; charset=utf-8\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
    out += text;
    return out;
}

json ping_reply(int port) { return json{{"code", 0}, {"message", "ok"}, {"port", port}}; }
json bad_request_reply() { return json{{"code", 400}, {"message", "bad request"}}; }
json forbidden_reply() { return json{{"code", 403}, {"message", "同步令牌错误（请刷新电脑端二维码后重试）"}}; }
json not_found_reply() { return json{{"code", 404}, {"message", "not found"}}; }
json failure_reply(const std::string& message) { return json{{"code", 500}, {"message", message}}; }

}  // namespace quorin::lan_sync
