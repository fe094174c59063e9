#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <set>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "crawler/cookies.hpp"
#include "crawler/login.hpp"
#include "crawler/request.hpp"
#include "platform/http_client.hpp"
#include "fixture.hpp"

using namespace quorin::crawler;
using namespace quorin::crawler::testing;
using quorin::json;
using quorin::fakes::PortalFault;
using quorin::fakes::PortalFaultKind;
namespace fs = std::filesystem;

namespace {

// The request headers as the portal saw them, without what the test server adds itself.
std::set<std::string> header_names(const quorin::fakes::PortalRequestRecord& r) {
    std::set<std::string> out;
    for (const auto& [k, v] : r.headers)
        if (k.rfind("remote_", 0) != 0 && k.rfind("local_", 0) != 0) out.insert(k);
    return out;
}

std::string header(const quorin::fakes::PortalRequestRecord& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
}

}  // namespace

TEST_F(PortalTest, SignInSendsTheFixedHeadersCookiesAndForm) {
    auto s = session();
    auto st = portal_login(s);
    ASSERT_TRUE(st.ok) << st.error;
    auto log = portal().log();
    ASSERT_EQ(log.size(), 2u);

    const std::set<std::string> fixed = {"user-agent", "accept", "accept-language", "connection",
                                         "upgrade-insecure-requests", "referer", "host", "accept-encoding"};
    const auto& entry = log[0];
    EXPECT_EQ(entry.method, "GET");
    EXPECT_EQ(entry.target, "/sale/jsp/login.action?method=logout");
    EXPECT_EQ(header_names(entry), fixed);  // an empty jar sends no Cookie header
    EXPECT_EQ(header(entry, "user-agent"), "Ostvale-Internal-DataSync/1.0 (+responsible-crawler)");
    EXPECT_EQ(header(entry, "accept"),
              "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8");
    EXPECT_EQ(header(entry, "accept-language"), "zh-CN,zh;q=0.9,en;q=0.8");
    EXPECT_EQ(header(entry, "connection"), "keep-alive");
    EXPECT_EQ(header(entry, "upgrade-insecure-requests"), "1");
    EXPECT_EQ(header(entry, "referer"), fakes.base_url() + "/");

    const auto& login = log[1];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.target, "/sale/jsp/login.action?method=login");
    auto with_form = fixed;
    with_form.insert({"cookie", "content-type", "content-length"});
    EXPECT_EQ(header_names(login), with_form);
    EXPECT_EQ(header(login, "content-type"), "application/x-www-form-urlencoded");
    std::string cookie = header(login, "cookie");
    EXPECT_NE(cookie.find("JSESSIONID="), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("portal_lang=zh_CN"), std::string::npos) << cookie;
    // The form, percent-encoded (a blank as %20, "&" as %26), in any order.
    std::set<std::string> pairs;
    size_t pos = 0;
    while (pos <= login.body.size()) {
        size_t amp = login.body.find('&', pos);
        pairs.insert(login.body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    EXPECT_EQ(pairs, (std::set<std::string>{"id=kd2001", "pwd=secret%20pw%261", "asyncFlag=true"}));

    EXPECT_EQ(logs, (std::vector<std::string>{"访问登录入口页 " + fakes.base_url() + "/sale/jsp/login.action?method=logout",
                                              "提交登录 " + fakes.base_url() + "/sale/jsp/login.action?method=login（品牌: molbrant）",
                                              "登录成功，会话已维持"}));
    EXPECT_EQ(progress, (std::vector<std::pair<std::string, std::string>>{
                            {"login", "访问登录入口页"}, {"login", "提交账号密码"}, {"login", "登录成功"}}));
    // Nothing secret reaches the log lines.
    for (const auto& l : logs) EXPECT_EQ(l.find("secret"), std::string::npos);
}

TEST_F(PortalTest, MethodsAndFormsAsSent) {
    auto s = session();
    const std::string url = fakes.base_url() + "/sale/jsp/login.action?method=main";
    ASSERT_TRUE(portal_request(s, "post", url, Form{{"k", "v 1"}}).ok);
    ASSERT_TRUE(portal_request(s, "GET", url, Form{{"k", "v"}}).ok);
    ASSERT_TRUE(portal_request(s, "Post", url).ok);
    auto log = portal().log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body, "k=v%201");
    EXPECT_EQ(header(log[0], "content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_EQ(log[1].body, "");
    EXPECT_EQ(log[1].headers.count("content-type"), 0u);
    EXPECT_EQ(log[2].method, "POST");
    EXPECT_EQ(log[2].body, "");
    EXPECT_EQ(log[2].headers.count("content-type"), 0u);
}

TEST_F(PortalTest, RetriesServerErrorsThenTakesTheAnswer) {
    const std::string url = fakes.base_url() + "/sale/jsp/login.action?method=main";
    // 503, 503, 200: the third attempt's answer.
    portal().add_fault({"", "main", "", PortalFaultKind::Unavailable, 2, "", 0});
    auto s = session();
    auto r = portal_request(s, "GET", url);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[0], "服务端 503，将重试");
    EXPECT_EQ(logs[2], "服务端 503，将重试");
    for (size_t i : {1u, 3u}) {
        EXPECT_EQ(logs[i].rfind("退避 ", 0), 0u) << logs[i];
        auto ms = quorin::core::parse_int(logs[i].substr(7, logs[i].find("ms") - 7));
        ASSERT_TRUE(ms) << logs[i];
        EXPECT_GE(*ms, 5);  // base 5 ms, shift 0 for attempts 0 and 1, jitter below 400
        EXPECT_LT(*ms, 405);
    }
    // Three 503s: the last one is the answer, status and body.
    logs.clear();
    portal().add_fault({"", "main", "", PortalFaultKind::Unavailable, 3, "", 0});
    auto last = portal_request(s, "GET", url);
    ASSERT_TRUE(last.ok);
    EXPECT_EQ(last.status, 503);
    EXPECT_NE(last.body.find("503 Service Unavailable"), std::string::npos);
    EXPECT_EQ(count_logs_starting("服务端 503"), 2u);
    EXPECT_EQ(portal().log().size(), 3u + 3u);
}

TEST_F(PortalTest, RateLimitGivesUpAfterThreeAttemptsKeepingItsCookies) {
    portal().add_fault({"", "main", "", PortalFaultKind::RateLimited, 3, "", 0});
    auto s = session();
    const std::string url = fakes.base_url() + "/sale/jsp/login.action?method=main";
    auto start = std::chrono::steady_clock::now();
    auto r = portal_request(s, "GET", url);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "目标系统限流(429)且重试耗尽");
    EXPECT_EQ(logs, (std::vector<std::string>{"收到 429 限流，等待后重试", "收到 429 限流，等待后重试"}));
    EXPECT_GE(waited, std::chrono::milliseconds(4000));  // two fixed 2-second pauses
    EXPECT_EQ(portal().log().size(), 3u);
    EXPECT_EQ(s.cookies[url_host(url)]["rl_hint"], "slow");
    // The later attempts carried the cookie the first 429 set.
    EXPECT_NE(header(portal().log()[2], "cookie").find("rl_hint=slow"), std::string::npos);
}

TEST_F(PortalTest, TransportFailuresAreRetriedWithBackOff) {
    // A refused connection: three attempts, two back-offs, then "请求失败: ".
    BrandProfile closed = profile;
    closed.base_url = "http://127.0.0.1:1";
    auto s = new_portal_session(closed, "u", "p", "", [this](const std::string& l) { logs.push_back(l); }, nullptr);
    auto r = portal_request(s, "GET", closed.base_url + "/x");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("请求失败: 无法连接到品牌门户：Failed to connect to 127.0.0.1 port 1 ", 0), 0u) << r.error;
    EXPECT_EQ(count_logs_starting("请求异常 无法连接到品牌门户：Failed to connect"), 2u);
    EXPECT_EQ(count_logs_starting("退避 "), 2u);

    // A redirect loop counts as a failure before any response.
    logs.clear();
    portal().add_fault({"", "main", "", PortalFaultKind::RedirectLoop, 3, "", 0});
    auto s2 = session();
    auto loop = portal_request(s2, "GET", fakes.base_url() + "/sale/jsp/login.action?method=main");
    EXPECT_FALSE(loop.ok);
    EXPECT_EQ(loop.error.rfind("请求失败: ", 0), 0u) << loop.error;
    EXPECT_EQ(count_logs_starting("请求异常 "), 2u);

    // A stall past the time limit, once: the retry gets the answer. The limit leaves a busy
    // machine ample time for the retry's own answer; the stall is well past it.
    logs.clear();
    profile.timeout_ms = 2000;
    portal().add_fault({"", "main", "", PortalFaultKind::Stall, 1, "", 6000});
    auto s3 = session();
    auto late = portal_request(s3, "GET", fakes.base_url() + "/sale/jsp/login.action?method=main");
    EXPECT_TRUE(late.ok) << late.error;
    EXPECT_EQ(count_logs_starting("请求异常 "), 1u);
}

TEST_F(PortalTest, BodyReadFailureIsNotRetried) {
    struct Case {
        PortalFaultKind kind;
        int stall_ms;
    } cases[] = {{PortalFaultKind::CutBody, 0}, {PortalFaultKind::StallBody, 6000}};
    // Long enough for the head to arrive on a busy machine, well short of the stall.
    profile.timeout_ms = 2000;
    for (const auto& c : cases) {
        portal().clear_log();
        logs.clear();
        portal().add_fault({"", "main", "", c.kind, 1, "", c.stall_ms});
        auto s = session();
        auto r = portal_request(s, "GET", fakes.base_url() + "/sale/jsp/login.action?method=main");
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(r.error.rfind("请求失败", 0), std::string::npos) << r.error;  // no prefix
        // What failed, in Chinese, then the system's words.
        EXPECT_EQ(r.error.rfind("没有收到品牌门户的完整应答：", 0), 0u) << r.error;
        EXPECT_GT(r.error.size(), std::string("没有收到品牌门户的完整应答：").size()) << r.error;
        EXPECT_EQ(portal().log().size(), 1u);
        EXPECT_TRUE(logs.empty());
    }
}

TEST_F(PortalTest, RealSpacingBetweenAttemptStarts) {
    profile.request_interval_ms = 500;  // the portal's real pace
    const std::string url = fakes.base_url() + "/sale/jsp/login.action?method=main";
    {
        // On a clock that moves only when the test or a pause moves it: a session's first
        // request never waits, and the next waits out what is left of the interval.
        quorin::test::FixedClock clock(1000000);
        quorin::core::set_clock(&clock);
        auto s = session();
        bool first = portal_request(s, "GET", url).ok;
        const auto after_first = clock.now_ms();
        clock.set(1000200);
        bool second = portal_request(s, "GET", url).ok;
        const auto after_second = clock.now_ms();
        quorin::core::set_clock(nullptr);
        EXPECT_TRUE(first);
        EXPECT_TRUE(second);
        EXPECT_EQ(after_first, 1000000);
        EXPECT_EQ(after_second, 1000500);
    }
    portal().clear_log();
    auto s = session();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(portal_request(s, "GET", url).ok);
    ASSERT_TRUE(portal_request(s, "GET", url).ok);
    auto t1 = std::chrono::steady_clock::now();
    EXPECT_GE(t1 - t0, std::chrono::milliseconds(500));
    auto log = portal().log();
    ASSERT_EQ(log.size(), 2u);
    // The portal must not see the second request before the pace allows, counted from
    // when the first attempt began: when the portal got round to logging the first one
    // depends on how busy the machine is.
    auto t0_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t0.time_since_epoch()).count();
    EXPECT_GE(log[1].at_ms, t0_ms + 500);
}

TEST_F(PortalTest, SignInRefusals) {
    // A wrong password: the marker in the answer.
    auto bad = session("kd2001", "wrong");
    auto st = portal_login(bad);
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(st.error, "登录失败：账号或密码错误");
    EXPECT_FALSE(logged("登录成功，会话已维持"));
    EXPECT_FALSE(fs::exists(session_file_path("molbrant", "kd2001")));

    // An error status without the marker: refused, nothing saved.
    portal().add_fault({"kd2001", "login", "", PortalFaultKind::NotFound, 1, "", 0});
    auto s = session();
    st = portal_login(s);
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(st.error, "登录失败：HTTP 404");
    EXPECT_FALSE(fs::exists(session_file_path("molbrant", "kd2001")));

    // A failing entry page ends the sign-in with the request's error.
    BrandProfile closed = profile;
    closed.base_url = "http://127.0.0.1:1";
    auto s2 = new_portal_session(closed, "kd2001", "x", "", nullptr, nullptr);
    st = portal_login(s2);
    EXPECT_EQ(st.error.rfind("请求失败: ", 0), 0u) << st.error;

    // Accepted: the session file is written, private.
    auto ok = session();
    ASSERT_TRUE(portal_login(ok).ok);
    fs::path file = session_file_path("molbrant", "kd2001");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::string text;
    ASSERT_TRUE(quorin::core::read_file(file, text));
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(PortalTest, RestoreTableWithoutRequests) {
    // 2024-03-05T07:08:09Z in milliseconds.
    const std::int64_t saved = 1709622489000;
    const std::int64_t day = 86400000;
    const std::string good = quorin::core::base64_encode(R"({"h:1":{"a":"1","n":2},"other":"x"})");
    struct Case {
        const char* what;
        json file;           // null: no file written
        std::int64_t now;
        bool restored;
        bool file_kept;
    } cases[] = {
        {"23h59m old", {{"cookies", good}, {"customerName", "甲"}, {"savedAt", "2024-03-05T07:08:09.000Z"}},
         saved + day - 60000, true, true},
        {"exactly 24h old", {{"cookies", good}, {"savedAt", "2024-03-05T07:08:09.000Z"}}, saved + day, true, true},
        {"24h and 1s old", {{"cookies", good}, {"savedAt", "2024-03-05T07:08:09.000Z"}}, saved + day + 1000, false,
         false},
        {"milliseconds do not count", {{"cookies", good}, {"savedAt", "2024-03-05T07:08:09.999Z"}}, saved + day + 500,
         false, false},
        {"no savedAt", {{"cookies", good}}, saved + 400 * day, true, true},
        {"unreadable savedAt", {{"cookies", good}, {"savedAt", "yesterday"}}, saved + 400 * day, true, true},
        {"savedAt not text", {{"cookies", good}, {"savedAt", 5}}, saved + 400 * day, true, true},
        {"invalid base64", {{"cookies", "!!"}, {"savedAt", "2024-03-05T07:08:09.000Z"}}, saved, false, true},
        {"unpadded base64", {{"cookies", "e30"}}, saved, false, true},
        {"not JSON inside", {{"cookies", quorin::core::base64_encode("{x")}}, saved, false, true},
        {"an array inside", {{"cookies", quorin::core::base64_encode("[]")}}, saved, false, false},
        {"no hosts", {{"cookies", quorin::core::base64_encode("{}")}}, saved, false, false},
        {"cookies missing", {{"savedAt", "2024-03-05T07:08:09.000Z"}}, saved, false, true},
        {"cookies not text", {{"cookies", 1}}, saved, false, true},
    };
    quorin::test::FixedClock clock;
    quorin::core::set_clock(&clock);
    for (const auto& c : cases) {
        fs::path file = session_file_path("molbrant", "kd2001");
        quorin::core::ensure_private_dir(file.parent_path());
        quorin::core::atomic_write(file, c.file.dump());
        clock.set(c.now);
        logs.clear();
        auto s = session();
        s.customer_name = "before";
        EXPECT_EQ(restore_session(s), c.restored) << c.what;
        EXPECT_EQ(fs::exists(file), c.file_kept) << c.what;
        if (c.restored) {
            EXPECT_EQ(logs, std::vector<std::string>{"恢复持久化会话"}) << c.what;
            EXPECT_EQ(s.cookies.size(), 2u) << c.what;
            EXPECT_EQ(s.cookies["h:1"], (std::unordered_map<std::string, std::string>{{"a", "1"}})) << c.what;
            EXPECT_TRUE(s.cookies["other"].empty()) << c.what;
            EXPECT_EQ(s.customer_name, c.file.contains("customerName") ? "甲" : "before") << c.what;
        } else {
            EXPECT_TRUE(logs.empty()) << c.what;
            EXPECT_TRUE(s.cookies.empty()) << c.what;
        }
    }
    quorin::core::set_clock(nullptr);
    EXPECT_TRUE(portal().log().empty());
}

TEST_F(PortalTest, RestoredEmptyNameClearsTheDetectedName) {
    fs::path file = session_file_path("molbrant", "kd2001");
    quorin::core::ensure_private_dir(file.parent_path());
    json doc = {{"cookies", quorin::core::base64_encode(R"({"*":{"a":"b"}})")}, {"customerName", ""}};
    quorin::core::atomic_write(file, doc.dump());
    auto s = session();
    s.customer_name = "old";
    ASSERT_TRUE(restore_session(s));
    EXPECT_EQ(s.customer_name, "");
}

TEST_F(PortalTest, CookiesStayWithTheirHostAcrossRedirects) {
    // The portal sends the request on to another host name of the same machine.
    const std::string other = "http://localhost:" + std::to_string(fakes.port()) + "/sale/jsp/login.action?method=enter";
    portal().add_fault({"", "main", "", PortalFaultKind::Redirect, 1, other, 0});
    auto s = session();
    s.cookies[url_host(fakes.base_url())]["JSESSIONID"] = "private";
    auto r = portal_request(s, "GET", fakes.base_url() + "/sale/jsp/login.action?method=main");
    ASSERT_TRUE(r.ok) << r.error;
    auto log = portal().log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(header(log[0], "cookie"), "JSESSIONID=private");
    EXPECT_EQ(log[1].page, "enter");
    EXPECT_EQ(log[1].headers.count("cookie"), 0u);  // not handed to the other host
}

TEST_F(PortalTest, FormPostAnsweredByRedirectIsFollowedWithGet) {
    // A login form that answers 302/303 sends the browser on with a GET; repeating the
    // POST (without its body) at the target is what no portal expects.
    for (int status : {302, 303}) {
        portal().clear_log();
        const std::string target = fakes.base_url() + "/sale/jsp/login.action?method=main";
        portal().add_fault({"", "login", "", PortalFaultKind::Redirect, 1, target, status});
        auto s = session();
        auto r = portal_request(s, "POST", fakes.base_url() + "/sale/jsp/login.action?method=login",
                                Form{{"id", "kd2001"}});
        ASSERT_TRUE(r.ok) << r.error;
        auto log = portal().log();
        ASSERT_EQ(log.size(), 2u) << status;
        EXPECT_EQ(log[0].method, "POST");
        EXPECT_EQ(log[0].body, "id=kd2001");
        EXPECT_EQ(log[1].page, "main");
        EXPECT_EQ(log[1].method, "GET") << status;
        EXPECT_EQ(log[1].body, "");
    }
}

TEST_F(PortalTest, ControlRoutesScriptTheFakeFromOutside) {
    quorin::platform::CurlHttpClient http;
    auto post = [&](const std::string& path, const json& body) {
        quorin::platform::HttpRequest req;
        req.method = "POST";
        req.url = fakes.base_url() + path;
        req.headers = {{"Content-Type", "application/json"}};
        req.body = body.dump();
        return http.send(req);
    };
    EXPECT_EQ(post("/__fake/portal/accounts", {{"account", "remote1"}, {"password", "pw"}, {"customer", "远程客户"}}).status, 200);
    EXPECT_EQ(post("/__fake/portal/faults", {{"account", "remote1"}, {"page", "sales"}, {"period", "2025-09"},
                                             {"kind", "404"}}).status, 200);
    EXPECT_EQ(post("/__fake/portal/faults", {{"page", "sales"}, {"kind", "nonsense"}}).status, 400);
    auto s = session("remote1", "pw");
    ASSERT_TRUE(portal_login(s).ok);
    auto month = portal_request(s, "GET", fakes.base_url() + "/sale/jsp/SalesReport.action?method=expExcleSales&year=2025&month=09&ami=");
    ASSERT_TRUE(month.ok);
    EXPECT_EQ(month.status, 404);
    quorin::platform::HttpRequest get;
    get.url = fakes.base_url() + "/__fake/portal/requests";
    json log = json::parse(http.send(get).body);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2]["period"], "2025-09");
    EXPECT_EQ(log[2]["account"], "remote1");
}

TEST_F(PortalTest, CookieWithControlCharactersIsNotSent) {
    auto s = session();
    s.cookies["*"]["restored"] = "a\r\nX-Injected: 1";
    ASSERT_TRUE(portal_request(s, "GET", fakes.base_url() + "/sale/jsp/login.action?method=main").ok);
    auto log = portal().log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].headers.count("cookie"), 0u);
    EXPECT_EQ(log[0].headers.count("x-injected"), 0u);
}

TEST_F(PortalTest, LoginFormNeedsTheEntryPageCookie) {
    // Straight to the form, without the entry page's session cookie: the portal refuses,
    // and the refusal reads as the error marker.
    auto s = session();
    auto r = portal_request(s, "POST", fakes.base_url() + profile.login_path,
                            Form{{"id", "kd2001"}, {"pwd", "secret pw&1"}, {"asyncFlag", "true"}});
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.body.find("err"), std::string::npos);
    // Through the entry page the same form is accepted.
    auto ok = session();
    EXPECT_TRUE(portal_login(ok).ok);
}

namespace {

// A one-shot HTTP listener on 127.0.0.1 that keeps the raw bytes of the request it got,
// so the order of the headers on the wire can be checked.
class RawListener {
public:
    RawListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            while (raw_.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                raw_.append(buf, size_t(n));
            }
            const char* reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            ::send(c, reply, std::strlen(reply), 0);
            ::close(c);
        });
    }
    ~RawListener() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sale/jsp/m-index.jsp"; }
    std::vector<std::string> header_names() {
        if (thread_.joinable()) thread_.join();
        std::vector<std::string> out;
        size_t pos = raw_.find("\r\n") + 2;
        while (pos < raw_.size()) {
            size_t end = raw_.find("\r\n", pos);
            if (end == pos || end == std::string::npos) break;
            out.push_back(raw_.substr(pos, raw_.find(':', pos) - pos));
            pos = end + 2;
        }
        return out;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string raw_;
};

}  // namespace

TEST_F(PortalTest, HeadersGoOutInTheirFixedOrder) {
    RawListener raw;
    auto s = session();
    s.cookies["*"]["JSESSIONID"] = "x";
    ASSERT_TRUE(portal_request(s, "GET", raw.url()).ok);
    std::vector<std::string> ours;
    for (const auto& name : raw.header_names())
        if (name != "Host" && name != "Accept-Encoding") ours.push_back(name);
    EXPECT_EQ(ours, (std::vector<std::string>{"User-Agent", "Accept", "Accept-Language", "Connection",
                                              "Upgrade-Insecure-Requests", "Referer", "Cookie"}));
}
