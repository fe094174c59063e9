#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/assets.hpp"
#include "core/rows.hpp"
#include "shell/http/http_door.hpp"
#include "shell/http/request_head.hpp"
#include "support/harness.hpp"
#include "raw_client.hpp"

using namespace quorin;
using namespace quorin::core;
using quorin::test::Raw;

namespace {

struct Door {
    test::CoreHarness h;
    shell_http::EventHub hub;
    shell_http::HttpServer server;
    int port = -1;
    explicit Door(int head_seconds = shell_http::HttpServer::kHeadSeconds,
                  int max_connections = shell_http::HttpServer::kMaxConnections)
        : server(*h.dispatcher, hub, "secret-token", head_seconds, max_connections) {
        h.dispatcher->sync("db_get_all", [](Db& db) {
            auto conn = lock_db(db);
            if (!conn) return conn.failure();
            return rows_reply(*conn, "SELECT id, name FROM customers ORDER BY id");
        });
        port = server.bind(0);
        server.start_background();
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(5, 0);
        return c;
    }
    httplib::Result invoke(const std::string& body, httplib::Headers headers = {{"X-MV-Token", "secret-token"}}) {
        return client().Post("/__mv/invoke", headers, body, "application/json");
    }
};

}  // namespace

TEST(HttpDoor, AnswersCommandsForTheTokenHolder) {
    Door d;
    ASSERT_GT(d.port, 0);
    auto r = d.invoke(R"({"cmd":"db_get_all","args":{}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"r":{"data":[],"ok":true}})");

    auto unknown = d.invoke(R"({"cmd":"db_get_al","args":{}})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->body, R"({"e":"未知命令 db_get_al，未执行"})");

    for (std::string body : {std::string("not json"), std::string(R"({"args":{}})"),
                             R"({"cmd":"db_get_all","args":)" + std::string(300000, '[') + std::string(300000, ']') + "}"}) {
        auto bad = d.invoke(body);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 400);
        EXPECT_EQ(bad->body, core::kMalformedCallText);
    }
    // The door is still there after a body nested deep enough to exhaust a stack.
    EXPECT_EQ(d.invoke(R"({"cmd":"db_get_all","args":{}})")->body, R"({"r":{"data":[],"ok":true}})");
}

TEST(HttpDoor, RefusesMissingTokensForeignHostsAndOrigins) {
    Door d;
    struct Case {
        httplib::Headers headers;
        int status;
    };
    std::string own = "http://127.0.0.1:" + std::to_string(d.port);
    const Case cases[] = {
        {{}, 401},
        {{{"X-MV-Token", "secret-tokeN"}}, 401},
        {{{"X-MV-Token", ""}}, 401},
        {{{"X-MV-Token", "secret-token"}, {"Host", "evil.example:" + std::to_string(d.port)}}, 403},
        {{{"X-MV-Token", "secret-token"}, {"Host", "127.0.0.1:1"}}, 403},
        {{{"X-MV-Token", "secret-token"}, {"Origin", "http://evil.example"}}, 403},
        {{{"X-MV-Token", "secret-token"}, {"Origin", "null"}}, 403},
        {{{"X-MV-Token", "secret-token"}, {"Origin", own}}, 200},
        {{{"X-MV-Token", "secret-token"}, {"Host", "localhost:" + std::to_string(d.port)}}, 200},
    };
    for (const auto& c : cases) {
        auto r = d.invoke(R"({"cmd":"db_get_all","args":{}})", c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(r->body.find("\"r\""), std::string::npos);
        }
    }
    // The event stream wants the token too.
    auto ev = d.client().Get("/__mv/events?token=wrong");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->status, 401);
}

TEST(HttpDoor, EventsReachAStreamingClient) {
    Door d;
    std::atomic<bool> got{false};
    std::string received;
    std::mutex m;
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", d.port);
        c.set_read_timeout(10, 0);
        c.Get("/__mv/events?token=secret-token", [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> g(m);
            received.append(data, n);
            if (received.find("data-updated") != std::string::npos) {
                got = true;
                return false;  // done: close the stream
            }
            return true;
        });
    });
    // Publish until the subscriber is connected and has read it.
    test::wait_until(
        [&] {
            if (got) return true;
            d.hub.publish(shell_http::event_frame("data-updated", json{{"message", "新数据"}, {"ts", 1}}));
            return false;
        },
        std::chrono::minutes(5), std::chrono::milliseconds(20));
    reader.join();
    ASSERT_TRUE(got);
    EXPECT_NE(received.find(R"(data: {"event":"data-updated","payload":{"message":"新数据","ts":1}})"),
              std::string::npos)
        << received;
}

// ---------------------------------------------------------------- the door under load and abuse

namespace {

std::string invoke_head(int port, const std::string& extra, std::size_t length) {
    return "POST /__mv/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

const std::string kCall = R"({"cmd":"db_get_all","args":{}})";

// Enough descriptors for a thousand connections at both ends, in this one process.
bool raise_descriptor_limit(rlim_t want) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= want) return true;
    if (lim.rlim_max < want) return false;
    lim.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

}  // namespace

TEST(HttpDoor, JudgesTheHeadBeforeReadingAnyBody) {
    Door d;
    std::string host = "Host: 127.0.0.1:" + std::to_string(d.port) + "\r\n";
    std::string token = "X-MV-Token: secret-token\r\n";
    struct Case {
        const char* what;
        std::string head;  // sent alone: the body it announces never comes
        int status;
    };
    const Case cases[] = {
        {"no token, a gigabyte announced", invoke_head(d.port, "", 1u << 30), 401},
        {"token, body over the cap", invoke_head(d.port, token, 64u * 1024 * 1024 + 1), 413},
        {"an absurd length", "POST /__mv/invoke HTTP/1.1\r\n" + host + token + "Content-Length: 99999999999999999999\r\n\r\n", 413},
        {"a second Host after a loopback one", invoke_head(d.port, token + "Host: evil.example\r\n", 100), 400},
        {"no Host", "POST /__mv/invoke HTTP/1.1\r\n" + token + "Content-Length: 100\r\n\r\n", 403},
        {"foreign Origin", invoke_head(d.port, token + "Origin: http://evil.example\r\n", 100), 403},
        {"chunked body", "POST /__mv/invoke HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n", 501},
        {"two different lengths", invoke_head(d.port, token + "Content-Length: 5\r\n", 100), 400},
        {"GET on the command route", "GET /__mv/invoke HTTP/1.1\r\n" + host + token + "\r\n", 405},
        {"HTTP/2 request line", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
        {"no path", "GET http://127.0.0.1/ HTTP/1.1\r\n" + host + "\r\n", 400},
        {"space before the colon", "GET / HTTP/1.1\r\n" + host + "X-A : 1\r\n\r\n", 400},
        {"folded header line", "GET / HTTP/1.1\r\n" + host + "X-A: 1\r\n  2\r\n\r\n", 400},
        {"a head past 16 KiB", "GET / HTTP/1.1\r\n" + host + "X-A: " + std::string(17000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Raw r(d.port);
        ASSERT_TRUE(r.send(c.head));
        auto a = r.read_reply();
        EXPECT_EQ(a.status, c.status) << a.head;
        EXPECT_NE(a.head.find("Connection: close"), std::string::npos);
        EXPECT_TRUE(r.closed_by_peer());
    }
    // The token holder's command still goes through, on a fresh connection.
    Raw ok(d.port);
    ASSERT_TRUE(ok.send(invoke_head(d.port, token, kCall.size()) + kCall));
    EXPECT_EQ(ok.read_reply().body, R"({"r":{"data":[],"ok":true}})");
}

TEST(HttpDoor, KeepsAConnectionForManyRequestsAndAnswersPipelinedOnes) {
    Door d;
    Raw r(d.port);
    // Head and body in separate writes, as browsers and most clients send them.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(r.send(invoke_head(d.port, "X-MV-Token: secret-token\r\n", kCall.size())));
        ASSERT_TRUE(r.send(kCall));
        auto a = r.read_reply();
        ASSERT_EQ(a.status, 200) << "request " << i;
        EXPECT_EQ(a.body, R"({"r":{"data":[],"ok":true}})");
        EXPECT_EQ(a.head.find("Connection: close"), std::string::npos);
    }
    // Three requests in one write come back as three answers, in order.
    std::string three = invoke_head(d.port, "X-MV-Token: secret-token\r\n", kCall.size()) + kCall +
                        "GET /no-such-file HTTP/1.1\r\nHost: localhost\r\n\r\n" +
                        invoke_head(d.port, "X-MV-Token: secret-token\r\nConnection: close\r\n", 8) + "not json";
    ASSERT_TRUE(r.send(three));
    EXPECT_EQ(r.read_reply().status, 200);
    EXPECT_EQ(r.read_reply().status, 404);
    auto last = r.read_reply();
    EXPECT_EQ(last.status, 400);
    EXPECT_NE(last.head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(r.closed_by_peer());
}

TEST(HttpDoor, ClosesAConnectionAfterItsLastAllowedRequest) {
    Door d;
    Raw r(d.port);
    const int most = shell_http::HttpServer::kMaxRequestsPerConnection;
    for (int i = 1; i <= most; ++i) {
        ASSERT_TRUE(r.send(invoke_head(d.port, "X-MV-Token: secret-token\r\n", kCall.size()) + kCall)) << "request " << i;
        auto a = r.read_reply();
        ASSERT_EQ(a.status, 200) << "request " << i;
        bool closing = a.head.find("Connection: close") != std::string::npos;
        ASSERT_EQ(closing, i == most) << "request " << i;
    }
    EXPECT_TRUE(r.closed_by_peer());
}

TEST(HttpDoor, AnswersTheTokenHolderWhileManyClientsHoldConnectionsOpen) {
    if (!raise_descriptor_limit(4096)) GTEST_SKIP() << "needs 4096 open files";
    Door d;
    std::vector<Raw> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.emplace_back(d.port);
        ASSERT_GE(idle.back().fd, 0) << "connection " << i;
    }
    // Slow senders: each has started a head and adds a line now and then, never finishing.
    std::vector<Raw> slow;
    for (int i = 0; i < 64; ++i) {
        slow.emplace_back(d.port);
        ASSERT_TRUE(slow.back().send("POST /__mv/invoke HTTP/1.1\r\n"));
    }
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        for (int round = 0; !done; ++round) {
            for (auto& s : slow) s.send("X-Slow-" + std::to_string(round) + ": 1\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    for (int i = 0; i < 3; ++i) {
        Raw r(d.port, 5);
        ASSERT_TRUE(r.send(invoke_head(d.port, "X-MV-Token: secret-token\r\n", kCall.size()) + kCall));
        auto a = r.read_reply();
        EXPECT_EQ(a.status, 200) << "answered only after the slow clients left, or never";
        EXPECT_EQ(a.body, R"({"r":{"data":[],"ok":true}})");
    }
    done = true;
    dribble.join();
}

TEST(HttpDoor, CutsClientsThatDoNotFinishAHeadInTime) {
    const int limit = 2;
    Door d(limit);
    struct Case {
        const char* what;
        std::string first;       // sent at once
        bool dribble;            // then a header line every 200 ms, never the blank line
        bool answered_one;       // a request answered first: the wait is for the next head
    };
    const Case cases[] = {
        {"connects and sends nothing", "", false, false},
        {"half a head, then silence", "POST /__mv/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-MV-To", false, false},
        {"a header line now and then", "POST /__mv/invoke HTTP/1.1\r\n", true, false},
        {"kept alive after an answer, then idle", "", false, true},
    };
    auto start = std::chrono::steady_clock::now();
    std::vector<Raw> stalled;
    for (const auto& c : cases) {
        stalled.emplace_back(d.port, 20);
        Raw& r = stalled.back();
        if (c.answered_one) {
            ASSERT_TRUE(r.send(invoke_head(d.port, "X-MV-Token: secret-token\r\n", kCall.size()) + kCall));
            ASSERT_EQ(r.read_reply().status, 200);
        }
        if (!c.first.empty()) {
            ASSERT_TRUE(r.send(c.first));
        }
    }
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        for (int round = 0; !done; ++round) {
            for (std::size_t i = 0; i < std::size(cases); ++i)
                if (cases[i].dribble) stalled[i].send("X-Slow-" + std::to_string(round) + ": 1\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // Meanwhile the token holder is answered as usual.
    Raw ok(d.port);
    ASSERT_TRUE(ok.send(invoke_head(d.port, "X-MV-Token: secret-token\r\n", kCall.size()) + kCall));
    EXPECT_EQ(ok.read_reply().body, R"({"r":{"data":[],"ok":true}})");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(stalled[i].closed_by_peer()) << "still open after 20 s";
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(limit)) << "cut before its time";
    }
    done = true;
    dribble.join();
}

namespace {

// Waits (bounded) until the loop has taken in what the test just did.
bool settles(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

TEST(HttpDoor, AnIdleConnectionItEndsIsEndedThoughAChildHoldsACopyOfItsSocket) {
    // A child the program starts holds copies of the door's sockets until it runs its own
    // program (a forked reader until it ends). An idle connection the door lets go meanwhile
    // must reach its client as closed at once: one that looks open takes the client's next
    // request and answers it with a reset when the child's copy goes.
    Door d(1);
    Raw r(d.port, 10);  // the time-out is a hang guard: the close comes when the door ends it
    ASSERT_TRUE(r.send(invoke_head(d.port, "X-MV-Token: secret-token\r\n", kCall.size()) + kCall));
    ASSERT_EQ(r.read_reply().status, 200);
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds every descriptor it was born with until the test lets it go.
        ::close(release[1]);
        char b;
        while (::read(release[0], &b, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(release[0]);
    EXPECT_TRUE(settles([&] { return d.server.open_connections() == 0; })) << "the idle connection was never let go";
    EXPECT_TRUE(r.closed_by_peer()) << "the client still sees the connection open";
    ::close(release[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

TEST(HttpDoor, AtTheCapTheConnectionWaitingLongestGivesWay) {
    Door d(shell_http::HttpServer::kHeadSeconds, 4);
    ASSERT_EQ(d.server.connection_cap(), 4);
    auto& s = d.server;
    const std::string token = "X-MV-Token: secret-token\r\n";
    // The oldest: a command whose head is in and whose body is on its way; it never gives way.
    Raw body_pending(d.port);
    ASSERT_TRUE(body_pending.send(invoke_head(d.port, token, kCall.size()) + kCall.substr(0, 10)));
    ASSERT_TRUE(settles([&] { return s.open_connections() == 1 && s.waiting_connections() == 0; }));
    Raw idle(d.port);  // connected, sends nothing
    ASSERT_TRUE(settles([&] { return s.waiting_connections() == 1; }));
    Raw half_head(d.port);
    ASSERT_TRUE(half_head.send("POST /__mv/invoke HTTP/1.1\r\n"));
    ASSERT_TRUE(settles([&] { return s.waiting_connections() == 2; }));
    Raw kept(d.port);  // answered once, kept alive, idle since
    ASSERT_TRUE(kept.send(invoke_head(d.port, token, kCall.size()) + kCall));
    ASSERT_EQ(kept.read_reply().status, 200);
    ASSERT_TRUE(settles([&] { return s.open_connections() == 4 && s.waiting_connections() == 3; }));

    // The token holder comes in at the cap and is served; the idle one made room.
    Raw holder(d.port, 5);
    ASSERT_TRUE(holder.send(invoke_head(d.port, token, kCall.size()) + kCall));
    auto a = holder.read_reply();
    EXPECT_EQ(a.status, 200) << "refused at the cap";
    EXPECT_TRUE(idle.closed_by_peer());
    // The others are still there and finish their requests.
    ASSERT_TRUE(body_pending.send(kCall.substr(10)));
    EXPECT_EQ(body_pending.read_reply().body, R"({"r":{"data":[],"ok":true}})");
    ASSERT_TRUE(half_head.send("Host: 127.0.0.1:" + std::to_string(d.port) + "\r\n" + token +
                               "Content-Length: " + std::to_string(kCall.size()) + "\r\n\r\n" + kCall));
    EXPECT_EQ(half_head.read_reply().status, 200);

    // Once every connection has a command past its head, a newcomer is the one turned away.
    ASSERT_TRUE(settles([&] { return s.open_connections() == 4; }));
    for (Raw* r : {&body_pending, &half_head, &kept, &holder})
        ASSERT_TRUE(r->send(invoke_head(d.port, token, kCall.size()) + "{"));
    ASSERT_TRUE(settles([&] { return s.waiting_connections() == 0; }));
    Raw late(d.port, 5);
    late.send(invoke_head(d.port, token, kCall.size()) + kCall);
    EXPECT_TRUE(late.closed_by_peer());
    ASSERT_TRUE(kept.send(kCall.substr(1)));
    EXPECT_EQ(kept.read_reply().status, 200);
}

// A connection that gives way after its request began is told so in words the page shows,
// not closed without an answer.
TEST(HttpDoor, AConnectionThatGivesWayWithItsRequestBegunIsRefusedInWords) {
    Door d(shell_http::HttpServer::kHeadSeconds, 2);
    auto& s = d.server;
    const std::string token = "X-MV-Token: secret-token\r\n";
    Raw begun(d.port);
    ASSERT_TRUE(begun.send("POST /__mv/invoke HTTP/1.1\r\n"));
    ASSERT_TRUE(settles([&] { return s.open_connections() == 1 && s.waiting_connections() == 1; }));
    Raw body_pending(d.port);
    ASSERT_TRUE(body_pending.send(invoke_head(d.port, token, kCall.size()) + kCall.substr(0, 10)));
    ASSERT_TRUE(settles([&] { return s.open_connections() == 2 && s.waiting_connections() == 1; }));
    Raw holder(d.port, 5);
    ASSERT_TRUE(holder.send(invoke_head(d.port, token, kCall.size()) + kCall));
    EXPECT_EQ(holder.read_reply().status, 200);
    auto refused = begun.read_reply();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "程序同时处理的连接已达上限，本次请求未能处理，请稍后再试");
    EXPECT_TRUE(begun.closed_by_peer());
}

namespace {

std::set<int> epoll_descriptors() {
    std::set<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string() == "anon_inode:[eventpoll]") out.insert(std::stoi(e.path().filename().string()));
    }
    return out;
}

}  // namespace

TEST(HttpDoor, AFailingEventLoopIsLoggedAndReportedAsAFailure) {
    auto before = epoll_descriptors();
    Door d;
    auto after = epoll_descriptors();
    std::vector<int> added;
    for (int fd : after)
        if (!before.count(fd)) added.push_back(fd);
    ASSERT_EQ(added.size(), 1u);
    testing::internal::CaptureStderr();
    // The loop's epoll descriptor turns into something epoll_wait refuses.
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(::dup2(null_fd, added[0]), 0);
    ::close(null_fd);
    bool ended = settles([&] { return d.server.failed(); });
    d.server.stop();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_NE(log.find("[app] the loopback server stopped: epoll_wait: "), std::string::npos) << log;
}

TEST(HttpDoor, RefusesToServeWhenTheEventLoopCannotBeSetUp) {
    test::CoreHarness h;
    shell_http::EventHub hub;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        const char* what;
        int spare;  // descriptors left free below the limit
        const char* logged;
    };
    const Case cases[] = {
        {"no descriptor for epoll", 0, "[app] the loopback server cannot run: epoll_create1: "},
        {"none for the wake-up eventfd", 1, "[app] the loopback server cannot run: eventfd: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        int lowest = ::dup(0);  // the lowest free descriptor number
        ::close(lowest);
        rlimit low = saved;
        low.rlim_cur = rlim_t(lowest + c.spare);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        int port;
        {
            shell_http::HttpServer server(*h.dispatcher, hub, "secret-token");
            port = server.bind(0);
        }
        ::setrlimit(RLIMIT_NOFILE, &saved);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(port, -1);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

namespace {

std::string page_head(int port, const std::string& target, const std::string& extra) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra;
}

}  // namespace

// Only a command carries a body: the page, its files and the event stream refuse one at
// once, and a head is refused as soon as a received line settles it, before its end.
TEST(HttpDoor, RefusesBodiesWithoutACommandAndHeadsAsSoonAsALineSettlesThem) {
    Door d;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(d.port) + "\r\n";
    struct Case {
        const char* what;
        std::string sent;  // never followed by what it announces
        int status;
    };
    const Case cases[] = {
        {"the page with a body", page_head(d.port, "/", "Content-Length: 1000\r\n\r\n"), 413},
        {"a missing file with a body", page_head(d.port, "/nowhere.js", "Content-Length: 5\r\n\r\n"), 413},
        {"events with the token and a body", page_head(d.port, "/__mv/events?token=secret-token", "Content-Length: 5\r\n\r\n"), 413},
        // Heads cut short: the blank line never comes.
        {"a page body announced", page_head(d.port, "/", "Content-Length: 67108864\r\nX-More: 1\r\n"), 413},
        {"a wrong token", "POST /__mv/invoke HTTP/1.1\r\n" + host + "X-MV-Token: nope\r\n", 401},
        {"a wrong events token", "GET /__mv/events?token=nope HTTP/1.1\r\n" + host, 401},
        {"a foreign Host", "GET / HTTP/1.1\r\nHost: evil.example\r\n", 403},
        {"a foreign Origin", "GET / HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n", 403},
        {"a second Host", "GET / HTTP/1.1\r\n" + host + host, 400},
        {"a bad request line", "GET / HTTP/3.0\r\n", 505},
        {"a command's body over the cap", "POST /__mv/invoke HTTP/1.1\r\n" + host + "X-MV-Token: secret-token\r\nContent-Length: 67108865\r\n", 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Raw r(d.port);
        ASSERT_TRUE(r.send(c.sent));
        auto a = r.read_reply();
        EXPECT_EQ(a.status, c.status) << a.head;
        EXPECT_NE(a.head.find("Connection: close"), std::string::npos);
        EXPECT_TRUE(r.closed_by_peer());
    }
    // Heads that a later line may still complete are waited for: no Host yet, or a command
    // without its token yet.
    for (const std::string& start : {std::string("GET / HTTP/1.1\r\nX-A: 1\r\n"), "POST /__mv/invoke HTTP/1.1\r\n" + host}) {
        Raw r(d.port);
        ASSERT_TRUE(r.send(start));
        std::string rest = start.find("POST") == 0
                               ? "X-MV-Token: secret-token\r\nContent-Length: " + std::to_string(kCall.size()) + "\r\n\r\n" + kCall
                               : host + "\r\n";
        ASSERT_TRUE(r.send(rest));
        auto a = r.read_reply();
        EXPECT_TRUE(a.status == 200 || a.status == 404) << a.head;  // the page, or none in this build
    }
    // A page request without a body is answered and the connection kept.
    Raw ok(d.port);
    ASSERT_TRUE(ok.send(page_head(d.port, "/nowhere.js", "Content-Length: 0\r\n\r\n")));
    auto a = ok.read_reply();
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.head.find("Connection: close"), std::string::npos);
}

// A refused body is dropped as it arrives: its connection holds no judged request, so at
// the cap it gives way to the token holder like an idle one.
TEST(HttpDoor, ConnectionsDroppingARefusedBodyGiveWayAtTheCap) {
    Door d(shell_http::HttpServer::kHeadSeconds, 3);
    auto& s = d.server;
    const std::string token = "X-MV-Token: secret-token\r\n";
    // Three clients fill the cap, each announcing 64 MiB for the page and sending it; when
    // the door has closed one (its drain time over), it comes back, unless paused. Each
    // marks when its current connection has been refused, so a round starts only once the
    // door holds three refused bodies (an accepted connection counts as waiting before its
    // head is even read).
    std::atomic<bool> stop{false}, paused{false};
    std::array<std::atomic<bool>, 3> refused{};
    std::array<int, 3> refusals{};  // each sender's own count, read once it has stopped
    std::vector<std::thread> senders;
    auto join_senders = [&] {
        stop = true;
        for (auto& t : senders)
            if (t.joinable()) t.join();
    };
    struct JoinAtEnd {
        std::function<void()> join;
        ~JoinAtEnd() { join(); }
    } join_at_end{join_senders};
    for (std::size_t i = 0; i < 3; ++i) {
        senders.emplace_back([&, i] {
            const std::string chunk(1 << 16, 'x');
            while (!stop) {
                if (paused) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                Raw r(d.port);
                if (!r.send(page_head(d.port, "/", "Content-Length: 67108864\r\n\r\n"))) continue;
                if (r.read_reply().status != 413) continue;
                ++refusals[i];
                refused[i] = true;
                for (int k = 0; k < 1024 && !stop; ++k)
                    if (!r.send(chunk)) break;
                refused[i] = false;  // about to close it
            }
        });
    }
    auto all_refused = [&] { return refused[0] && refused[1] && refused[2]; };
    for (int i = 0; i < 3; ++i) {
        paused = false;
        // All three are dropping refused bodies, none holding a judged request; then none
        // comes back until the holder is served.
        ASSERT_TRUE(settles([&] { return all_refused() && s.open_connections() == 3 && s.waiting_connections() == 3; }))
            << "round " << i;
        paused = true;
        Raw holder(d.port, 10);
        ASSERT_TRUE(holder.send(invoke_head(d.port, token + "Connection: close\r\n", kCall.size()) + kCall));
        auto a = holder.read_reply();
        EXPECT_EQ(a.status, 200) << "refused at the cap, round " << i;
        EXPECT_EQ(a.body, R"({"r":{"data":[],"ok":true}})");
    }
    join_senders();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(refusals[i], 1) << "sender " << i;
}

// Clients that ask for page files and never read fill the cap with replies in flight; the
// token holder is still let in, the oldest of them giving way.
TEST(HttpDoor, PageReadersThatNeverReadGiveWayAtTheCap) {
    const core::Asset* largest = nullptr;
    for (const auto& a : core::embedded_assets())
        if (!largest || a.bytes.size() > largest->bytes.size()) largest = &a;
    if (!largest || largest->bytes.empty()) GTEST_SKIP() << "no page files in this build";
    Door d(shell_http::HttpServer::kHeadSeconds, 3);
    auto& s = d.server;
    // Enough requests in one go that their answers outgrow what the sockets hold: the door
    // stays busy writing to each of them.
    const std::size_t count = std::clamp<std::size_t>((32u << 20) / largest->bytes.size(), 8, 4096);
    std::string requests;
    for (std::size_t i = 0; i < count; ++i) requests += page_head(d.port, std::string(largest->path), "\r\n");
    std::vector<std::unique_ptr<Raw>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(std::make_unique<Raw>(d.port));
        int small = 4096;
        ::setsockopt(readers.back()->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::fcntl(readers.back()->fd, F_SETFL, ::fcntl(readers.back()->fd, F_GETFL) | O_NONBLOCK);
        ::send(readers.back()->fd, requests.data(), requests.size(), MSG_NOSIGNAL);  // as much as fits
    }
    ASSERT_TRUE(settles([&] { return s.open_connections() == 3 && s.waiting_connections() == 0; }));
    Raw holder(d.port, 10);
    ASSERT_TRUE(holder.send(invoke_head(d.port, "X-MV-Token: secret-token\r\n", kCall.size()) + kCall));
    auto a = holder.read_reply();
    EXPECT_EQ(a.status, 200) << "refused at the cap";
    EXPECT_EQ(a.body, R"({"r":{"data":[],"ok":true}})");
}

// The token holder is served while the largest crowd the door admits holds announced
// bodies open and reopens every connection the door closes.
TEST(HttpDoor, AnswersTheTokenHolderWhileEveryOtherConnectionAnnouncesABody) {
    constexpr int kCrowd = shell_http::HttpServer::kMaxConnections;
    if (!raise_descriptor_limit(2 * kCrowd + 1024)) GTEST_SKIP() << "needs " << 2 * kCrowd + 1024 << " open files";
    Door d;
    const std::string announce = page_head(d.port, "/", "Content-Length: 1000\r\n\r\n");
    auto open_one = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(d.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    std::vector<pollfd> crowd(kCrowd);
    std::vector<bool> announced(kCrowd, false);
    for (auto& p : crowd) p = {open_one(), POLLIN | POLLOUT, 0};
    std::atomic<bool> done{false};
    std::atomic<long> reopened{0};
    std::thread churn([&] {
        char buf[4096];
        while (!done) {
            if (::poll(crowd.data(), crowd.size(), 100) <= 0) continue;
            for (int i = 0; i < kCrowd; ++i) {
                pollfd& p = crowd[i];
                if (p.fd < 0) {
                    p = {open_one(), POLLIN | POLLOUT, 0};
                    announced[i] = false;
                    continue;
                }
                if (!p.revents) continue;
                if ((p.revents & POLLOUT) && !announced[i]) {
                    announced[i] = ::send(p.fd, announce.data(), announce.size(), MSG_NOSIGNAL) == ssize_t(announce.size());
                    p.events = POLLIN;
                }
                bool gone = (p.revents & (POLLERR | POLLHUP)) != 0;
                if (p.revents & POLLIN) {
                    ssize_t n;
                    while ((n = ::recv(p.fd, buf, sizeof buf, 0)) > 0) {
                    }
                    gone = gone || n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                }
                if (gone) {  // the door closed it: straight back with the same request
                    ::close(p.fd);
                    p = {open_one(), POLLIN | POLLOUT, 0};
                    announced[i] = false;
                    ++reopened;
                }
            }
        }
    });
    struct StopAtEnd {
        std::atomic<bool>& done;
        std::thread& t;
        std::vector<pollfd>& crowd;
        ~StopAtEnd() {
            done = true;
            t.join();
            for (auto& p : crowd)
                if (p.fd >= 0) ::close(p.fd);
        }
    } stop_at_end{done, churn, crowd};
    // The crowd is in, and has been turned away and come back.
    ASSERT_TRUE(test::wait_until([&] { return reopened > kCrowd; }));
    int served = 0;
    for (int i = 0; i < 10; ++i) {
        Raw holder(d.port, 20);
        if (!holder.send(invoke_head(d.port, "X-MV-Token: secret-token\r\nConnection: close\r\n", kCall.size()) + kCall)) continue;
        auto a = holder.read_reply();
        served += a.status == 200 && a.body == R"({"r":{"data":[],"ok":true}})";
    }
    EXPECT_GE(served, 9) << "the token holder was served " << served << " times of 10";
}

// A large reply to a reader that takes it slowly is never cut while it moves, however long
// the whole takes; a reader that stops taking it is let go once nothing has left for the
// write limit.
TEST(HttpDoor, AReplyIsCutOnlyWhenItStopsMoving) {
    test::CoreHarness h;
    shell_http::EventHub hub;
    shell_http::HttpServer server(*h.dispatcher, hub, "secret-token");
    const std::string big(16u << 20, 'x');
    h.dispatcher->sync("db_get_all", [&big](Db&) { return json{{"blob", big}}; });
    const int limit = 2;
    server.set_write_seconds(limit);
    const int port = server.bind(0);
    ASSERT_GT(port, 0);
    server.start_background();
    const std::string ask = invoke_head(port, "X-MV-Token: secret-token\r\n", kCall.size()) + kCall;

    {
        SCOPED_TRACE("a slow reader");
        Raw r(port, 20);
        // A small window, so the reply cannot wait whole in the sockets' buffers: the door
        // writes for as long as the reader reads.
        int small = 64 * 1024;
        ::setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(r.send(ask));
        auto start = std::chrono::steady_clock::now();
        std::string got;
        std::vector<char> buf(64 * 1024);
        std::size_t length = 0, head_end = std::string::npos;
        // At most 64 KB every 20 ms: the reply takes far longer than the limit (over 250
        // pauses), each pause far shorter.
        while (head_end == std::string::npos || got.size() < head_end + length) {
            ssize_t n = ::recv(r.fd, buf.data(), buf.size(), 0);
            ASSERT_GT(n, 0) << "cut off after " << got.size() << " bytes";
            got.append(buf.data(), std::size_t(n));
            if (head_end == std::string::npos) {
                if (auto at = got.find("\r\n\r\n"); at != std::string::npos) {
                    head_end = at + 4;
                    auto cl = got.find("Content-Length: ");
                    ASSERT_NE(cl, std::string::npos);
                    length = std::stoul(got.substr(cl + 16));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(limit));
        EXPECT_EQ(got.size(), head_end + length);
        EXPECT_GT(length, big.size());
        EXPECT_EQ(got.substr(head_end, 12), R"({"r":{"blob")");
    }
    {
        SCOPED_TRACE("a reader that stops");
        Raw r(port, 30);
        int small = 4096;
        ::setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(r.send(ask));
        char buf[4096];
        ASSERT_GT(::recv(r.fd, buf, sizeof buf, 0), 0);
        // Nothing more is taken until the door has had time to give up on it.
        EXPECT_TRUE(test::wait_until([&] { return server.open_connections() == 0; }));
    }
    server.stop();
}

// Reads asked and left (their connections closed while they waited for a reader) are never
// run: once the readers come free, the next read is answered and the left ones never began.
TEST(HttpDoor, AReadWhoseAskerLeftIsNeverRun) {
    Door d;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> begun{0};
    d.h.dispatcher->read("sales_read_master", [&](Db&, std::optional<json>, std::optional<std::string>) {
        ++begun;
        opened.wait();
        return json("read");
    });
    const std::string read = R"({"cmd":"sales_read_master","args":{}})";
    std::vector<std::future<httplib::Result>> holding;
    for (int i = 0; i < ReaderPool::kReaders; ++i)
        holding.push_back(std::async(std::launch::async, [&] { return d.invoke(read); }));
    ASSERT_TRUE(test::wait_until([&] { return begun == ReaderPool::kReaders; }, std::chrono::seconds(10)));
    {
        std::vector<Raw> left;
        for (int i = 0; i < 5; ++i) {
            left.emplace_back(d.port);
            ASSERT_TRUE(left.back().send(invoke_head(d.port, "X-MV-Token: secret-token\r\n", read.size()) + read));
        }
        ASSERT_TRUE(test::wait_until([&] { return d.h.dispatcher->readers().queued() == 5; }, std::chrono::seconds(10)));
    }
    // The door has seen them go.
    ASSERT_TRUE(test::wait_until([&] { return d.server.open_connections() == ReaderPool::kReaders; }, std::chrono::seconds(10)));
    gate.set_value();
    for (auto& h : holding) {
        auto r = h.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"r":"read"})");
    }
    auto next = d.invoke(read);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"r":"read"})");
    EXPECT_EQ(begun.load(), ReaderPool::kReaders + 1);
    EXPECT_EQ(d.h.dispatcher->readers().queued(), 0);
}

// A body is judged by how many values it holds before it is parsed: too many are refused for
// the cost of a scan (separators inside texts do not count); a large call within the budget
// is parsed beside the loop and answered, and a large body that is no call is refused.
TEST(HttpDoor, ABodyIsJudgedBeforeItIsParsed) {
    Door d;
    auto many_ones = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += ",1";
        return out;
    };
    std::string zeros = R"({"cmd":"db_get_all","args":{"periods":[0)";
    for (std::size_t i = 0; i < shell_http::kMaxBodyValues; ++i) zeros += ",0";
    zeros += "]}}";
    auto many = d.invoke(zeros);
    ASSERT_TRUE(many);
    EXPECT_EQ(many->status, 413);
    EXPECT_EQ(many->body, shell_http::kTooManyValuesText);
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {R"({"cmd":"db_get_all","args":{"x":")" + std::string(std::size_t(6) << 20, ',') + "\"}}", 200,
         R"({"r":{"data":[],"ok":true}})"},
        {R"({"cmd":"db_get_all","args":{"x":[1)" + many_ones(300000) + "]}}", 200, R"({"r":{"data":[],"ok":true}})"},
        {"[" + std::string(std::size_t(1) << 20, '1') + "]", 400, core::kMalformedCallText},
        {R"({"cmd":"db_get_all","args":{"x":")" + std::string(std::size_t(1) << 20, 'a'), 400, core::kMalformedCallText},
    };
    for (const auto& c : cases) {
        auto r = d.invoke(c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.body.substr(0, 40);
        EXPECT_EQ(r->body, c.answer) << c.body.substr(0, 40);
    }
}
