/*
 * Turns the raw bytes of a phone's request into its parts and turns replies into bytes, keeping no
 * state between calls. parse_head expects the bytes before the offset that find_head_end gives,
 * and the target it fills in is what token_from_query takes apart. The *_reply functions only
 * build JSON values; http_response adds the HTTP head to them.
 */
#include "lan_sync/wire.hpp"

#include <vector>

#include "core/http_head.hpp"
#include "core/http_status.hpp"
#include "core/text.hpp"

namespace quorin::lan_sync {

std::optional<std::size_t> find_head_end(std::string_view buffer, std::size_t from) {
    // The four bytes may arrive split over two reads, so a resumed search has to start at least
    // three bytes before the old end.
    auto at = buffer.find("\r\n\r\n", from);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::optional<std::size_t> find_bare_lf(std::string_view buffer, std::size_t from) {
    // The byte before the LF is looked up in the whole buffer, even before `from`, so a CR LF
    // split exactly there is not reported. An LF at offset 0 has nothing before it and counts as
    // bare.
    for (auto at = buffer.find('\n', from); at != std::string_view::npos; at = buffer.find('\n', at + 1))
        if (at == 0 || buffer[at - 1] != '\r') return at;
    return std::nullopt;
}

namespace {

// Decodes one UTF-8 sequence of already-valid text starting at `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, which holds only for valid UTF-8. E3 80 80 has length
    // 3: 0x3, then 0xC0, then 0x3000, the ideographic space.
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
            // A run of white space, or one at the start, finds `cur` empty and adds no empty
            // piece. The clear() is needed because a moved-from string has no specified content.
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

RequestHead parse_head(std::string_view head_bytes) {
    std::string text = core::utf8_lossy(head_bytes);
    RequestHead head;
    // Set before the loop, so no header field is read and the 400 stands; method and target are
    // still filled in.
    if (find_bare_lf(text)) head.refusal = 400;
    core::BodyLength body;
    std::size_t pos = 0;
    bool first = true;
    // With `<=`, an empty head still gets one pass, as an empty request line that leaves method
    // and target empty.
    while (pos <= text.size()) {
        std::size_t eol = text.find("\r\n", pos);
        std::string_view line = std::string_view(text).substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        if (first) {
            auto parts = split_ws(line);
            if (parts.size() > 0) head.method = parts[0];
            if (parts.size() > 1) head.target = parts[1];
            first = false;
        } else if (!line.empty() && !head.refusal) {
            // The same reader of lines and lengths as the loopback door: a request the
            // door refuses is refused here too, never read as an empty body.
            auto field = core::read_header_field(line);
            if (field) body.add(*field);
            // The first refusal is final: the branch condition skips every later field.
            head.refusal = field ? body.refusal() : 400;
        }
        if (eol == std::string::npos) break;
        pos = eol + 2;
    }
    head.content_length = body.length();
    head.length_announced = body.announced();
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
        // No break on a match, so "/a?token=x&token=y" gives "y".
        if (piece.substr(0, 6) == "token=") out.token = std::string(piece.substr(6));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string http_response(int status, const json& body) { return http_response_text(status, core::to_json_text(body)); }

std::string http_response_text(int status, std::string_view text) {
    // Content-Length counts bytes, not characters, as the Chinese messages need.
    std::string out = "HTTP/1.1 " + core::http_status_text(status) +
                      "\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json; charset=utf-8\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
    out += text;
    return out;
}

json ping_reply(int port) { return json{{"code", 0}, {"message", "ok"}, {"port", port}}; }
json bad_request_reply() { return json{{"code", 400}, {"message", "bad request"}}; }
json head_too_large_reply() { return json{{"code", 400}, {"message", "请求头过大，未处理任何数据"}}; }
json forbidden_reply() { return json{{"code", 403}, {"message", "同步令牌错误（请刷新电脑端二维码后重试）"}}; }
json bad_path_reply() { return json{{"code", 400}, {"message", "请求路径无效：路径中不能含有“..”"}}; }
json not_found_reply() { return json{{"code", 404}, {"message", "not found"}}; }
json failure_reply(const std::string& message) { return json{{"code", 500}, {"message", message}}; }

json framing_refusal_reply(int status) {
    // Any status but 501 and 413 gets the general format text, while the JSON code keeps the
    // status passed in.
    const char* message = status == 501   ? "不支持分块等传输编码，请以一个 Content-Length 发送数据，未导入任何数据"
                          : status == 413 ? "同步数据过大，未导入任何数据"
                                          : "请求格式错误（请求头或数据长度无效），未导入任何数据";
    return import_refusal_reply(status, message);
}

json import_refusal_reply(int status, const std::string& message) { return json{{"code", status}, {"message", message}}; }

}  // namespace quorin::lan_sync
