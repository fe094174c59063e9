/*
 * Turns the raw bytes of an HTTP/1.x request head into a RequestHead and decides from it which
 * route the request takes or with which status it is refused. The whole-head path is head_end to
 * find the blank line, parse_request_head to split and decode, then check_request to apply the
 * Host, Origin, token and size rules. EarlyJudge runs the same parser and rules on a head still
 * arriving, carrying its position and partial head from call to call. json_values_over stands
 * apart and looks at a body, before it is parsed.
 */
#include "shell/http/request_head.hpp"

#include <openssl/crypto.h>

#include "core/http_head.hpp"
#include "core/text.hpp"

namespace quorin::shell_http {

using core::is_token_char;
using core::trim_ows;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = core::ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// %XX decoding; `plus_is_space` for query values. Nothing on a malformed escape.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Both digits must lie inside the text: for "a%4" i is 1 and 1 + 2 reaches the size 3,
            // so it is refused, while "%41" passes with 0 + 2 < 3.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, a slash that can no longer be told from a literal one
            // in the result.
            out += char(hi * 16 + lo);
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Whether a comma-separated header value lists `token` (letter case ignored).
bool lists_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        // Without a comma, substr(0, npos) takes the rest of the value, so the last or sole item
        // goes through the same comparison.
        if (core::iequals_ascii(trim_ows(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Host must name this machine's loopback with our port (or no port).
bool host_ok(std::string_view host, int port) {
    std::string_view name = host, p;
    // A bracketed IPv6 name is split at its bracket first, because the search for the last colon
    // below would cut "[::1]" inside the address.
    if (!name.empty() && name[0] == '[') {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        p = name.substr(close + 1);
        name = name.substr(0, close + 1);
    } else if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
        p = name.substr(colon);
        name = name.substr(0, colon);
    }
    // The port part keeps its colon: "localhost" leaves it empty and passes, while "localhost:"
    // leaves ":" and is refused.
    if (!p.empty() && p != ":" + std::to_string(port)) return false;
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// An exact match on scheme, name and port, so "null", an https origin or one without the port is
// refused.
bool origin_ok(std::string_view origin, int port) {
    std::string ps = std::to_string(port);
    return origin == "http://127.0.0.1:" + ps || origin == "http://localhost:" + ps;
}

}  // namespace

// The pointer leads into `headers` and is valid only while that vector is unchanged.
const std::string* RequestHead::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

std::size_t RequestHead::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += h.first == name;
    return n;
}

// Names are compared undecoded and the first match decides. "token" without "=" gives an empty
// string, and a value with a malformed escape gives nothing, just like an absent parameter.
std::optional<std::string> RequestHead::query_param(std::string_view name) const {
    std::string_view q = query;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            if (eq == std::string_view::npos) return std::string();
            return percent_decode(pair.substr(eq + 1), true);
        }
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::size_t head_end(std::string_view buffer) {
    auto at = buffer.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string_view::npos : at + 4;
}

HeadParse parse_request_head(std::string_view text) {
    if (text.size() > kMaxHeadBytes) return {std::nullopt, 431};
    if (text.size() < 4 || text.substr(text.size() - 4) != "\r\n\r\n") return {std::nullopt, 400};
    text.remove_suffix(2);  // every line, the last one included, now ends in CRLF
    RequestHead h;

    auto line_end = text.find("\r\n");
    std::string_view line = text.substr(0, line_end);
    text.remove_prefix(line_end + 2);

    // request-line = method SP request-target SP HTTP-version
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return {std::nullopt, 400};
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return {std::nullopt, 400};
    // A further space stays in the version, so "GET /a b HTTP/1.1" yields "b HTTP/1.1", which
    // fails the length check below with 400.
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    for (char c : method)
        if (!is_token_char(c)) return {std::nullopt, 400};
    if (target.empty() || target[0] != '/') return {std::nullopt, 400};
    // Read as unsigned so that bytes from 0x80 up are not negative and thus taken for control
    // characters.
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7f) return {std::nullopt, 400};
    // A version of the right shape but another number gets 505 ("HTTP/2.0" here, "HTTP/1.7"
    // below); anything else, such as "HTTP/2", gets 400.
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1.") {
        if (version.size() == 8 && version.substr(0, 5) == "HTTP/") return {std::nullopt, 505};
        return {std::nullopt, 400};
    }
    if (version[7] != '0' && version[7] != '1') return {std::nullopt, 505};
    h.method = std::string(method);
    h.minor_version = version[7] - '0';
    // The query is cut off before decoding, so an encoded "%3F" stays part of the path.
    auto qmark = target.find('?');
    auto path = percent_decode(target.substr(0, qmark), false);
    if (!path || path->find('\0') != std::string::npos) return {std::nullopt, 400};
    h.path = std::move(*path);
    if (qmark != std::string_view::npos) h.query = std::string(target.substr(qmark + 1));

    core::BodyLength body;
    while (!text.empty()) {
        line_end = text.find("\r\n");
        line = text.substr(0, line_end);
        text.remove_prefix(line_end + 2);
        if (h.headers.size() >= kMaxHeaderLines) return {std::nullopt, 431};
        auto field = core::read_header_field(line);
        if (!field) return {std::nullopt, 400};
        // Must come before the field's name is moved into the list on the next line.
        body.add(*field);
        h.headers.emplace_back(std::move(field->name), std::string(field->value));
    }
    if (body.refusal()) return {std::nullopt, body.refusal()};
    h.content_length = body.length();

    const std::string* connection = h.header("connection");
    // HTTP/1.0 closes unless keep-alive is asked for; HTTP/1.1 stays open unless close is.
    if (h.minor_version == 0) h.keep_alive = connection && lists_token(*connection, "keep-alive");
    else h.keep_alive = !(connection && lists_token(*connection, "close"));
    return {std::move(h), 0};
}

// The sizes are compared first because CRYPTO_memcmp reads ours.size() bytes from both sides.
bool same_secret(std::string_view presented, std::string_view ours) {
    return presented.size() == ours.size() && !ours.empty() &&
           CRYPTO_memcmp(presented.data(), ours.data(), ours.size()) == 0;
}

Decision check_request(const RequestHead& head, int port, std::string_view token) {
    // Exactly one Host: with two, a proxy and this door could each read a different one.
    std::size_t hosts = head.count("host");
    if (hosts > 1) return {Route::Refuse, 400, "请求头中有多个 Host，已拒绝"};
    if (hosts == 0 || !host_ok(*head.header("host"), port)) return {Route::Refuse, 403, "只接受发往本机地址（Host）的请求，已拒绝"};
    std::size_t origins = head.count("origin");
    if (origins > 1 || (origins == 1 && !origin_ok(*head.header("origin"), port)))
        return {Route::Refuse, 403, "不接受其他网站（Origin）发来的请求，已拒绝"};

    Route route;
    if (head.path == "/__mv/invoke") {
        if (head.method != "POST") return {Route::Refuse, 405, "命令请求应使用 POST，已拒绝"};
        // A token header sent twice counts as missing, so there is no question of which one was
        // judged.
        const std::string* presented = head.count("x-mv-token") == 1 ? head.header("x-mv-token") : nullptr;
        if (!presented || !same_secret(*presented, token)) return {Route::Refuse, 401, "令牌缺失或错误，已拒绝（带令牌的地址见程序启动时的输出或数据目录中的 serve-url.txt）"};
        route = Route::Invoke;
    } else if (head.method != "GET" && head.method != "HEAD") {
        return {Route::Refuse, 405, "不支持此请求方法，已拒绝"};
    } else if (head.path == "/__mv/events") {
        auto presented = head.query_param("token");
        if (!presented || !same_secret(*presented, token)) return {Route::Refuse, 401, "令牌缺失或错误，已拒绝（带令牌的地址见程序启动时的输出或数据目录中的 serve-url.txt）"};
        route = Route::Events;
    } else {
        route = Route::Asset;
    }
    // Only a command has a body to read; anyone may ask for the page, so a body announced
    // with such a request is refused rather than kept.
    if (route != Route::Invoke && head.content_length > 0) return {Route::Refuse, 413, "此请求不应带有数据，已拒绝"};
    if (head.content_length > kMaxBodyBytes) return {Route::Refuse, 413, kBodyTooLargeText};
    return {route, 0, ""};
}

// Each call resumes at next_, and an unfinished line waits for the next call. One judge serves one
// head: feeding it again after the blank line would read body bytes as header lines.
std::optional<Decision> EarlyJudge::feed(std::string_view buffer, int port, std::string_view token) {
    bool learned = false;
    while (true) {
        auto eol = buffer.find("\r\n", next_);
        if (eol == std::string_view::npos) break;
        std::string_view line = buffer.substr(next_, eol - next_);
        next_ = eol + 2;
        if (!head_) {
            // The request line is closed with a blank line and parsed as a complete head, which
            // applies the full parser's checks to it.
            auto parsed = parse_request_head(std::string(line) + "\r\n\r\n");
            if (!parsed.head) return Decision{Route::Refuse, parsed.status, kMalformedRequestText};
            head_ = std::move(parsed.head);
            learned = true;
            continue;
        }
        if (line.empty()) break;  // the blank line: the whole head is judged as one
        auto field = core::read_header_field(line);
        // Nothing later in the head can mend a line that is no header or a body framing
        // that is refused.
        if (!field) return Decision{Route::Refuse, 400, kMalformedRequestText};
        body_.add(*field);
        if (body_.refusal()) return Decision{Route::Refuse, body_.refusal(), kMalformedRequestText};
        if (field->name == "content-length") {
            head_->content_length = body_.length();
        } else if (field->name == "host" || field->name == "origin" || field->name == "x-mv-token") {
            // Just the headers that check_request reads are kept; other lines are checked for form
            // and dropped without setting `learned`, so they cause no new judgement.
            head_->headers.emplace_back(std::move(field->name), std::string(field->value));
        } else {
            continue;
        }
        learned = true;
    }
    if (!head_ || !learned) return std::nullopt;
    Decision v = check_request(*head_, port, token);
    if (v.route != Route::Refuse) return std::nullopt;
    // What a later line could still cure waits for the whole head: the Host, and the
    // token of a command.
    if (head_->count("host") == 0) return std::nullopt;
    // This holds back other refusals too: a command with a foreign Origin but no token yet is not
    // refused until its token line arrives or the whole head is judged.
    if (head_->path == "/__mv/invoke" && head_->method == "POST" && head_->count("x-mv-token") == 0) return std::nullopt;
    return v;
}

// Starts at 1 for the outermost value. {"a":[1,2]} counts 1, then "{", ":", "[" and "," for 5, so
// it is over a limit of 4 but not of 5. An empty array adds one as well, and the JSON is not
// validated here.
bool json_values_over(std::string_view body, std::size_t most) {
    std::size_t values = 1;
    bool in_string = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string and separators after it
            // are still taken as text.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == ',' || c == ':' || c == '[' || c == '{') {
            if (++values > most) return true;
        }
    }
    return false;
}

}  // namespace quorin::shell_http
