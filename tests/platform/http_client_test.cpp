/*
 * Exercises the HTTP client against hand-driven loopback sockets and checks the text built from
 * its failures. The first test feeds made-up responses to transport_failure_text, so the wording
 * is checked without a network. The second provokes real failures: a Listener supplies the port,
 * its URL goes through get() or a hand-filled request to CurlHttpClient, and the resulting kind
 * and text are compared. The last test reads Content-Length values from header lists alone.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/http_client.hpp"

namespace quorin::platform {
namespace {

// A listening socket on 127.0.0.1 that the test drives by hand.
struct Listener {
    int fd = -1;
    int port = 0;
    // With listening false the port is bound but takes no connections, so a connect is refused
    // while the number stays reserved for this socket.
    explicit Listener(bool listening) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at zero, so the kernel picks a free one and parallel runs do not
        // collide; getsockname then reads back which it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Once listening, the kernel completes connections by itself, so a client gets connected
        // even if the test never calls accept.
        if (listening) ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    std::string url(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/";
    }
};

// One limit serves for both connecting and the whole transfer, so a short value ends the request
// whichever phase it is stuck in.
HttpResponse get(const std::string& url, long timeout_ms = 60000) {
    HttpRequest req;
    req.url = url;
    req.timeout_ms = timeout_ms;
    req.connect_timeout_ms = timeout_ms;
    return CurlHttpClient().send(req);
}

TEST(TransportFailureText, SaysInChineseWhatFailedThenTheSystemText) {
    // The system's words stay whole after the Chinese sentence.
    struct Case {
        const char* name;
        HttpResponse res;
        std::string said;
    };
    auto failed = [](TransportFailure kind, std::string error, bool incomplete = false) {
        HttpResponse r;
        r.failure = kind;
        r.error = std::move(error);
        r.body_incomplete = incomplete;
        return r;
    };
    // The kind is looked at before the incomplete flag: "too slow" sets the flag yet keeps its own
    // sentence, while the two Other cases differ only by the flag and get different sentences.
    const Case cases[] = {
        {"no name", failed(TransportFailure::Resolve, "Could not resolve host: quorin.morvanta.com"),
         "无法连接到程序的服务器：Could not resolve host: quorin.morvanta.com"},
        {"refused", failed(TransportFailure::Connect, "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"),
         "无法连接到程序的服务器：Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"},
        {"time limit", failed(TransportFailure::Timeout, "Operation timed out after 300 milliseconds with 0 bytes received"),
         "程序的服务器没有在限定时间内应答：Operation timed out after 300 milliseconds with 0 bytes received"},
        {"too slow", failed(TransportFailure::TooSlow, "Operation too slow. Less than 1024 bytes/sec transferred the last 60 seconds", true),
         "程序的服务器长时间几乎没有传来数据，已停止等待：Operation too slow. Less than 1024 bytes/sec transferred the last 60 seconds"},
        {"tls", failed(TransportFailure::Tls, "SSL certificate problem: self-signed certificate"),
         "无法与程序的服务器建立安全连接：SSL certificate problem: self-signed certificate"},
        {"other", failed(TransportFailure::Other, "Number of redirects hit maximum amount"),
         "与程序的服务器的通信失败：Number of redirects hit maximum amount"},
        {"cut off", failed(TransportFailure::Other, "transfer closed with 10 bytes remaining to read", true),
         "没有收到程序的服务器的完整应答：transfer closed with 10 bytes remaining to read"},
    };
    for (const auto& c : cases) EXPECT_EQ(transport_failure_text("程序的服务器", c.res), c.said) << c.name;
}

TEST(TransportFailureText, TheClientTellsTheKindsApart) {
    // Nothing listens: refused.
    HttpResponse refused;
    {
        // The listener must outlive the request: closing it earlier would free the port for
        // another process.
        Listener closed(false);
        refused = get(closed.url());
    }
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.failure, TransportFailure::Connect) << refused.error;
    // rfind with position 0 matches only at the start, which leaves the varying port and timing
    // out of the comparison.
    EXPECT_EQ(transport_failure_text("品牌门户", refused).rfind("无法连接到品牌门户：Failed to connect to 127.0.0.1", 0), 0u)
        << transport_failure_text("品牌门户", refused);

    // Accepted by the kernel but never answered: the time limit ends it, however short.
    Listener silent(true);
    HttpResponse late = get(silent.url(), 200);
    EXPECT_EQ(late.failure, TransportFailure::Timeout) << late.error;
    EXPECT_EQ(transport_failure_text("品牌门户", late).rfind("品牌门户没有在限定时间内应答：", 0), 0u);
    // The same silence under a low-speed limit and no time limit: too slow, not late.
    HttpRequest quiet;
    quiet.url = silent.url();
    quiet.timeout_ms = 0;
    // Fewer than 1024 bytes per second for one second ends the request, so the silent listener
    // trips it quickly.
    quiet.low_speed_bytes = 1024;
    quiet.low_speed_seconds = 1;
    HttpResponse slow = CurlHttpClient().send(quiet);
    EXPECT_EQ(slow.failure, TransportFailure::TooSlow) << slow.error;

    // Plain text where a TLS handshake was due.
    Listener plain(true);
    // The answer needs its own thread because get() blocks this one until the handshake has
    // failed.
    std::thread answer([&] {
        int c = ::accept(plain.fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[512];
        [[maybe_unused]] auto n = ::read(c, buf, sizeof buf);
        const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        [[maybe_unused]] auto w = ::write(c, reply, sizeof reply - 1);
        ::close(c);
    });
    HttpResponse tls = get(plain.url("https"));
    // Joined before any check, since the thread uses plain by reference and destroying a joinable
    // std::thread ends the program.
    answer.join();
    EXPECT_EQ(tls.failure, TransportFailure::Tls) << tls.error;
    EXPECT_EQ(transport_failure_text("品牌门户", tls).rfind("无法与品牌门户建立安全连接：", 0), 0u);

    // A response that arrived is no failure.
    HttpResponse fine;
    EXPECT_EQ(fine.failure, TransportFailure::None);
}

// Names match in any letter case and blanks around the digits are ignored. The 19-digit value
// would fit in 64 bits but still gives no length, so the accepted range is narrower than the type.
TEST(AnnouncedLength, OneLengthOfDigitsOrSeveralThatAgree) {
    struct Case {
        HeaderList headers;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {{}, std::nullopt},
        {{{"Content-Length", "1000"}}, 1000},
        {{{"content-length", " 0 "}}, 0},
        {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "1000"}}, 1000},  // what the sender said holds
        {{{"Content-Length", "5"}, {"Content-Length", "5"}}, 5},
        {{{"Content-Length", "5"}, {"Content-Length", "6"}}, std::nullopt},
        {{{"Content-Length", "12a"}}, std::nullopt},
        {{{"Content-Length", "-1"}}, std::nullopt},
        {{{"Content-Length", ""}}, std::nullopt},
        {{{"Content-Length", "1234567890123456789"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(announced_length(c.headers), c.length) << testing::PrintToString(c.headers);
}

}  // namespace
}  // namespace quorin::platform
