#include "crawler/request.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "crawler/charset.hpp"
#include "crawler/cookies.hpp"
#include "platform/http_client.hpp"

namespace quorin::crawler {

namespace {

// How the user knows the site the requests go to, in failures they read.
constexpr std::string_view kPortalName = "品牌门户";

std::uint64_t now_ms() {
    std::int64_t t = core::clock().now_ms();
    return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

}  // namespace


void throttle_requests(PortalSession& session) {
    std::uint64_t now = now_ms();
    std::uint64_t elapsed = now >= session.last_request_ms ? now - session.last_request_ms : 0;
    std::uint64_t interval = session.profile->request_interval_ms;
    if (elapsed < interval) core::clock().sleep_ms(static_cast<std::int64_t>(interval - elapsed));
    session.last_request_ms = now_ms();
}

void backoff_sleep(PortalSession& session, std::uint32_t attempt) {
    std::uint64_t jitter = now_ms() % 400;
    std::uint32_t shift = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 6);
    std::uint64_t delay = (session.profile->backoff_base_ms << shift) + jitter;
    session.write_log("退避 " + std::to_string(delay) + "ms 后重试");
    core::clock().sleep_ms(static_cast<std::int64_t>(delay));
}

PortalResponse portal_request(PortalSession& session, std::string_view method, const std::string& url,
                              const std::optional<Form>& form) {
    const BrandProfile& p = *session.profile;
    const bool post = core::iequals_ascii(method, "POST");
    std::uint32_t n = 0;
    for (;;) {
        throttle_requests(session);
        // A fresh client per attempt: nothing (connection, pool) carries over.
        platform::CurlHttpClient client;
        platform::HttpRequest req;
        req.url = url;
        req.timeout_ms = static_cast<long>(p.timeout_ms);
        req.connect_timeout_ms = static_cast<long>(p.timeout_ms);
        req.follow_redirects = true;
        req.max_redirects = 10;
        req.headers = {
            {"User-Agent", p.user_agent},
            {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
            {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
            {"Connection", "keep-alive"},
            {"Upgrade-Insecure-Requests", "1"},
            {"Referer", p.base_url + "/"},
        };
        // Taken from the jar now, so a retry carries what the earlier attempts set.
        std::string cookie = cookie_header_for(session, url);
        if (!cookie.empty() && valid_header_value(cookie)) req.headers.emplace_back("Cookie", cookie);
        if (post) {
            req.method = "POST";
            if (form) {
                req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
                std::string body;
                for (const auto& [k, v] : *form) {
                    if (!body.empty()) body += '&';
                    body += core::percent_encode(k);
                    body += '=';
                    body += core::percent_encode(v);
                }
                req.body = std::move(body);
            } else {
                // No form, no Content-Type: an empty value keeps libcurl from adding its own.
                req.headers.emplace_back("Content-Type", "");
            }
        } else {
            req.method = "GET";
        }

        platform::HttpResponse res = client.send(req);
        if (!res.transport_ok() && !res.body_incomplete) {
            // No final response: no connection, TLS, time limit, redirects, a bad URL.
            if (res.error.empty()) res.error = "no response";
            std::string what = platform::transport_failure_text(kPortalName, res);
            if (n >= p.max_retries) return {false, 0, {}, "请求失败: " + what};
            session.write_log("请求异常 " + what + "，将重试");
            backoff_sleep(session, n);
            ++n;
            continue;
        }
        // Cookies of every response count, also those of a 429 or a server error.
        store_response_cookies(session, url, res.headers_named("Set-Cookie"));
        if (res.status == 429) {
            if (n >= p.max_retries) return {false, 0, {}, "目标系统限流(429)且重试耗尽"};
            session.write_log("收到 429 限流，等待后重试");
            core::clock().sleep_ms(2000);
            ++n;
            continue;
        }
        if (res.status >= 500 && n < p.max_retries) {
            session.write_log("服务端 " + std::to_string(res.status) + "，将重试");
            backoff_sleep(session, n);
            ++n;
            continue;
        }
        // The response began but its body could not be read whole: not retried.
        if (!res.transport_ok()) return {false, 0, {}, platform::transport_failure_text(kPortalName, res)};
        return {true, static_cast<std::uint16_t>(res.status), decode_body(res.body, res.header("Content-Type")), {}};
    }
}

}  // namespace quorin::crawler
