// The LAN sync server over raw loopback sockets: the exact wire format, the order of the
// checks, how the body is read, and clients that misbehave.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <future>
#include <vector>

#include "lan_fixture.hpp"
#include "core/paths.hpp"
#include "lan_sync/wire.hpp"

namespace quorin::test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kToken = "abcdefghij012345";

class ServerTest : public ::testing::Test {
protected:
    ServerTest() { state.set_token(kToken); }
    CoreHarness h;  // the data folder with every table
    lan_sync::LanSyncState state;

    std::int64_t customer_count() {
        auto c = h.open();
        core::Stmt st(c, "SELECT COUNT(*) FROM customers");
        return st.step() ? st.int64(0) : -1;
    }
    // `count` customers with an account and a credential, "acct0" upwards.
    void add_customers(int count) {
        auto conn = h.open();
        core::Tx tx(conn);
        core::Stmt st(conn, "INSERT INTO customers (name, alias, district, account, credential) "
                            "VALUES (?1, '别名', '华东', ?2, 'cGFzc3dvcmQ=')");
        for (int i = 0; i < count; ++i) {
            st.reset();
            st.bind(1, "客户" + std::to_string(i)).bind(2, "acct" + std::to_string(i)).run();
        }
        tx.commit();
    }
    std::string import_request(const std::string& body, const std::string& extra_headers = "") {
        return "POST /api/credentials/import?token=" + std::string(kToken) + " HTTP/1.1\r\n" + extra_headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

// Resets this process's peak resident size to what it holds now.
bool clear_peak_memory() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return bool(f);
}

std::int64_t peak_memory_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

std::string fixed_head(int status, const char* reason, std::size_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close";
}

TEST_F(ServerTest, EveryReplyHasTheFixedHeadAndCompactSortedBody) {
    RunningServer server(state);
    std::string port = std::to_string(server.port());
    struct Case {
        std::string request;
        int status;
        const char* reason;
        std::string body;
    } cases[] = {
        {"GET /api/ping HTTP/1.1\r\n\r\n", 200, "OK", R"({"code":0,"message":"ok","port":)" + port + "}"},
        {"HEAD /api/ping HTTP/1.1\r\n\r\n", 200, "OK", R"({"code":0,"message":"ok","port":)" + port + "}"},
        {"OPTIONS /api/ping?token=wrong HTTP/1.1\r\n\r\n", 200, "OK", R"({"code":0,"message":"ok","port":)" + port + "}"},
        {"GET /api/credentials HTTP/1.1\r\n\r\n", 403, "Forbidden",
         R"({"code":403,"message":"同步令牌错误（请刷新电脑端二维码后重试）"})"},
        {"GET /elsewhere?token=" + std::string(kToken) + " HTTP/1.1\r\n\r\n", 404, "Not Found",
         R"({"code":404,"message":"not found"})"},
        {"GET /api/ping HTTP/1.1\r\n", 400, "Bad Request", R"({"code":400,"message":"bad request"})"},
        {"GET /api/../api/credentials?token=" + std::string(kToken) + " HTTP/1.1\r\n\r\n", 400, "Bad Request",
         R"({"code":400,"message":"请求路径无效：路径中不能含有“..”"})"},
        {"GET /api/credentials?token=" + std::string(kToken) + " HTTP/1.1\r\n\r\n", 200, "OK",
         R"({"code":0,"data":{"credentials":[],"productSeries":[]}})"},
        {"PUT /api/credentials/import?token=" + std::string(kToken) + " HTTP/1.1\r\nContent-Length: 18\r\n\r\n{\"credentials\":[]}",
         200, "OK", R"({"added":0,"code":0,"message":"已接收 0 条，新增 0 条、更新 0 条","updated":0})"},
        {"PUT /api/credentials/import?token=" + std::string(kToken) + " HTTP/1.1\r\n\r\n", 411, "Length Required",
         R"({"code":411,"message":"同步数据缺少 Content-Length（数据长度），未导入任何数据"})"},
    };
    for (const auto& c : cases) {
        auto r = http_exchange(server.port(), c.request);
        EXPECT_EQ(r.head, fixed_head(c.status, c.reason, c.body.size())) << c.request;
        EXPECT_EQ(r.body, c.body) << c.request;
    }

    // A failing export is a 500 carrying the database's own text.
    h.open().exec("DROP TABLE product_series");
    auto r = http_exchange(server.port(), "GET /api/credentials?token=" + std::string(kToken) + " HTTP/1.1\r\n\r\n");
    std::string body = R"({"code":500,"message":"数据库操作失败（no such table: product_series）"})";
    EXPECT_EQ(r.head, fixed_head(500, "Internal Server Error", body.size()));
    EXPECT_EQ(r.body, body);
}

TEST_F(ServerTest, RepeatedExportsShowEveryChangeAtOnce) {
    // One worker, so every export comes from the same kept connection and its last reply.
    lan_sync::ServerOptions options;
    options.workers = 1;
    RunningServer server(state, options);
    auto accounts = [&] {
        auto r = http_exchange(server.port(), "GET /api/credentials?token=" + std::string(kToken) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(r.status, 200) << r.body;
        json value = r.value();
        std::vector<std::string> out;
        for (const auto& c : value["data"]["credentials"]) out.push_back(c["account"]);
        return out;
    };
    using List = std::vector<std::string>;
    EXPECT_EQ(accounts(), List{});
    EXPECT_EQ(accounts(), List{});
    // The page writes on its shared connection.
    lock_db(*h.db)->exec("INSERT INTO customers (name, account, credential) VALUES ('页', 'page1', 'eA==')");
    EXPECT_EQ(accounts(), List{"page1"});
    // The phone's own import.
    auto imported = http_exchange(server.port(), import_request(R"({"credentials":[{"account":"phone1","credential":"eA==","name":"机"}]})"));
    EXPECT_EQ(imported.status, 200);
    EXPECT_EQ(accounts(), (List{"page1", "phone1"}));
    // Another process's write, and the database file replaced by rename as a restore does.
    auto path = core::db_path();
    h.open().exec("ATTACH '" + path.string() + ".restored' AS r; "
                  "CREATE TABLE r.customers AS SELECT * FROM main.customers WHERE account = 'phone1'; "
                  "CREATE TABLE r.product_series AS SELECT * FROM main.product_series; DETACH r");
    std::filesystem::rename(path.string() + ".restored", path);
    // The database writes ahead to a log: the log files beside the old file belong to it,
    // and a restore replaces them with the file (or a new file would be read through them).
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    EXPECT_EQ(accounts(), List{"phone1"});
}

TEST_F(ServerTest, ExportsLargerThanTheSocketsHoldArriveWhole) {
    // A register of megabytes read by phones with little room, several at once: more than
    // the sockets between us hold, so each reply goes out in pieces as the reader makes
    // room. The time limits are lifted: this is about the bytes, on however busy a machine.
    add_customers(30000);
    lan_sync::ServerOptions options;
    options.write_limit_ms = 600000;
    RunningServer server(state, options);
    auto slow_read = [&] {
        Socket s(server.port());
        int small = 65536;
        ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval no_limit{0, 0};
        ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &no_limit, sizeof no_limit);
        s.send("GET /api/credentials?token=" + std::string(kToken) + " HTTP/1.1\r\n\r\n");
        std::string raw;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(s.fd(), buf, sizeof buf, 0)) > 0) raw.append(buf, std::size_t(n));
        return raw;
    };
    std::vector<std::future<std::string>> readers;
    for (int i = 0; i < 4; ++i) readers.push_back(std::async(std::launch::async, slow_read));
    for (auto& f : readers) {
        auto r = parse_reply(f.get());
        ASSERT_EQ(r.status, 200);
        EXPECT_GT(r.body.size(), std::size_t(4) << 20);  // more than a send buffer grows to by default
        EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size())), std::string::npos);
        auto credentials = r.value()["data"]["credentials"];
        ASSERT_EQ(credentials.size(), 30000u);
        EXPECT_EQ(credentials.back()["account"], "acct29999");
    }
}

TEST_F(ServerTest, TokenIsCheckedBeforePathAndMethod) {
    RunningServer server(state);
    const std::string t = kToken;
    struct Case {
        std::string method_target;
        int status;
    } cases[] = {
        {"GET /api/ping?x", 200},
        {"GET /api/ping/", 403},                     // not the ping route: guarded
        {"GET /API/PING", 403},
        {"GET /nowhere", 403},                       // never 404 without the token
        {"GET /nowhere?token=" + t, 404},
        {"OPTIONS /api/credentials", 403},
        {"OPTIONS /api/credentials?token=" + t, 404},  // no preflight handling
        {"get /api/credentials?token=" + t, 404},
        {"GET /api/credentials?token=" + t, 200},
        {"GET /api/credentials?token=abcdefghij012346", 403},  // right length, one character off
        {"GET /api/credentials?token=%61bcdefghij012345", 403},
        {"GET /api/credentials?TOKEN=" + t, 403},
        {"GET /api/credentials?token=" + t + "&token=", 403},
        {"GET /api/credentials?token=bad&x=1&token=" + t, 200},
        {"GET /api/credentials/import?token=" + t, 404},
        {"DELETE /api/credentials/import?token=" + t, 404},
        {"GET /api/../api/credentials", 403},  // a malformed path is judged after the token
        {"GET /api/credentials/..?token=" + t, 400},
        {"GET /../../etc/passwd?token=" + t, 400},
        {"POST /api/credentials/import/..?token=" + t, 400},
        {"GET /api/..credentials?token=" + t, 404},  // ".." inside a name is only an unknown path
        {"GET /api/ping/..", 403},
        {"POST /api/credentials/import?token=" + t, 411},  // let in; no length is no import
        {"PUT /api/credentials/import?token=" + t, 411},
    };
    for (const auto& c : cases) {
        auto r = http_exchange(server.port(), c.method_target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << c.method_target;
        EXPECT_EQ(r.value()["code"], c.status == 200 ? 0 : c.status) << c.method_target;
    }

    // Without a current token nothing guarded passes, not even an empty token.
    lan_sync::LanSyncState no_token;
    RunningServer bare(no_token);
    EXPECT_EQ(http_exchange(bare.port(), "GET /api/credentials?token= HTTP/1.1\r\n\r\n").status, 403);
    EXPECT_EQ(http_exchange(bare.port(), "GET /api/credentials HTTP/1.1\r\n\r\n").status, 403);
}

// A body is read only by one Content-Length of digits, as the loopback door reads it;
// every other framing is refused with its status and a text the phone shows, and nothing
// of the body is imported.
TEST_F(ServerTest, ContentLengthDecidesWhichBodyIsRead) {
    RunningServer server(state);
    const std::string body = R"({"credentials":[{"account":"a1","name":"甲"},{"account":"a2","name":"乙"}]})";
    const std::string n = std::to_string(body.size());
    const std::string head = "POST /api/credentials/import?token=" + std::string(kToken) + " HTTP/1.1\r\n";
    struct Case {
        std::string headers;
        std::string sent;  // what follows the blank line
        int status;
        int received;
    } cases[] = {
        {"Content-Length: " + n + "\r\n", body, 200, 2},
        {"content-length:" + n + "\r\n", body, 200, 2},
        {"CONTENT-LENGTH: \t" + n + "  \r\n", body, 200, 2},
        {"", body, 411, 0},                                  // none: no length, which is no import
        {"Content-Length: " + n + "\r\n", body + R"({"credentials":[]})", 200, 2},  // cut at the length
        {"Content-Length: " + std::to_string(body.size() + 50) + "\r\n", body, 400, 0},  // early close: nothing
        {"Content-Length: +" + n + "\r\n", body, 400, 0},
        {"Content-Length: -" + n + "\r\n", body, 400, 0},
        {"Content-Length : " + n + "\r\n", body, 400, 0},   // blank before the colon
        {"Content-Length: " + n + "x\r\n", body, 400, 0},
        {"Content-Length: \r\n", body, 400, 0},
        {"Content-Length: " + n + "\r\nContent-Length: 0\r\n", body, 400, 0},
        {"Content-Length: " + n + "\r\nContent-Length: " + n + "\r\n", body, 400, 0},
        {"Transfer-Encoding: chunked\r\n", n + "\r\n" + body + "\r\n0\r\n\r\n", 501, 0},
        {"Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n", body, 501, 0},
        {"Content-Length: 99999999999999999999999\r\n", body, 413, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        h.open().exec("DELETE FROM customers");
        auto r = http_exchange(server.port(), head + c.headers + "\r\n" + c.sent);
        ASSERT_EQ(r.status, c.status);
        const json reply = r.value();
        if (c.status == 200) {
            EXPECT_EQ(reply["message"], "已接收 " + std::to_string(c.received) + " 条，新增 " +
                                            std::to_string(c.received) + " 条、更新 0 条");
        } else {
            EXPECT_EQ(reply["code"], c.status);
            const std::string message = reply["message"];
            EXPECT_NE(message.find("未导入任何数据"), std::string::npos) << message;
        }
        EXPECT_EQ(customer_count(), c.received);
    }
}

TEST_F(ServerTest, BodyOfFourMebibytesIsReadOneByteMoreIsNot) {
    RunningServer server(state);
    std::string json_text = R"({"credentials":[{"account":"big","name":"大"}]})";
    std::string full = json_text + std::string(lan_sync::kBodyLimit - json_text.size(), ' ');
    ASSERT_EQ(full.size(), 4194304u);
    auto r = http_exchange(server.port(), import_request(full));
    EXPECT_EQ(r.value()["added"], 1);

    // One byte over: the body is not read, the phone is told so in its own words, and
    // nothing is stored (never "已接收 0 条", which a phone takes for a finished sync).
    h.open().exec("DELETE FROM customers");
    auto over = http_exchange(server.port(), import_request(full + " "));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.value(), json({{"code", 413}, {"message", "同步数据过大，未导入任何数据"}}));
    EXPECT_EQ(customer_count(), 0);
}

// Each commit makes the next export a new copy while readers still hold older ones: past
// the budget, the readers of an outdated copy give way, and the newest copy's reader is
// served whole.
TEST_F(ServerTest, ReadersOfOutdatedExportCopiesGiveWayPastTheBudget) {
    {
        auto c = h.open();
        core::Tx tx(c);
        for (int i = 0; i < 50000; ++i) {
            core::Stmt(c, "INSERT INTO customers (name, alias, account, credential) VALUES (?1, ?2, ?3, 'cGFzc3dvcmQ=')")
                .bind(1, "经销商客户" + std::to_string(i)).bind(2, "别名" + std::to_string(i)).bind(3, "acct" + std::to_string(i))
                .run();
        }
        tx.commit();
    }
    const std::string request = "GET /api/credentials?token=" + std::string(kToken) + " HTTP/1.1\r\n\r\n";
    std::size_t copy_bytes = 0;
    {
        RunningServer measure(state);
        auto whole = http_exchange(measure.port(), request);
        ASSERT_EQ(whole.status, 200);
        copy_bytes = whole.head.size() + 4 + whole.body.size();
    }
    ASSERT_GT(copy_bytes, 5u << 20) << "a copy must outgrow what the sockets' buffers take";
    lan_sync::ServerOptions options;
    options.export_memory = copy_bytes * 7 / 2;  // the newest copy, room for the next, and a half
    RunningServer server(state, options);

    // Two readers that never read hold the first copy.
    std::vector<std::unique_ptr<Socket>> stale;
    for (int i = 0; i < 2; ++i) {
        stale.push_back(std::make_unique<Socket>(server.port(), 4096));
        ASSERT_TRUE(stale.back()->send(request));
        pollfd p{stale.back()->fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, kReplyGuardMs), 1);  // its reply has started
    }
    h.open().exec("UPDATE customers SET alias = '改改0' WHERE id = 1");  // as long as before
    auto fresh = http_exchange(server.port(), request);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.head.size() + 4 + fresh.body.size(), copy_bytes);
    EXPECT_NE(fresh.body.find("\"改改0\""), std::string::npos);
    for (auto& s : stale) EXPECT_LT(s->read_all().size(), copy_bytes);
}

TEST_F(ServerTest, RepliesSurviveBytesThePeerIsStillSending) {
    // Each request sent in one go with more after the head than the server keeps: the
    // reply must arrive whole, never overtaken by a reset for the unread bytes.
    RunningServer server(state);
    std::string json_text = R"({"credentials":[{"account":"big","name":"大"}]})";
    std::string over_limit = json_text + std::string(lan_sync::kBodyLimit + 1 - json_text.size(), ' ');
    std::string import_head = "POST /api/credentials/import?token=" + std::string(kToken) + " HTTP/1.1\r\n";
    std::string ping_head = "POST /api/ping HTTP/1.1\r\n";
    std::string refused_head = "POST /api/credentials/import?token=wrong HTTP/1.1\r\n";
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {with_length(import_head, over_limit), 413},  // announced one byte over the limit: not read
        {with_length(ping_head, std::string(1 << 20, 'x')), 200},
        {with_length(refused_head, std::string(1 << 20, 'x')), 403},
        {import_head + "Content-Length: 18\r\n\r\n{\"credentials\":[]}" + std::string(1 << 20, 'x'), 200},  // more than announced
    };
    for (const auto& c : cases) {
        Socket s(server.port());
        ASSERT_TRUE(s.send(c.request));  // without closing our side, as a phone would
        std::string raw;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(s.fd(), buf, sizeof buf, 0)) > 0) raw.append(buf, std::size_t(n));
        EXPECT_EQ(n, 0) << "not an orderly end: " << std::strerror(errno) << " " << c.request.substr(0, 60);
        auto r = parse_reply(raw);
        EXPECT_EQ(r.status, c.status) << c.request.substr(0, 60);
        if (c.status == 200 && c.request.rfind(import_head, 0) == 0) {
            EXPECT_EQ(r.value()["message"], "已接收 0 条，新增 0 条、更新 0 条");
        }
    }
}

TEST_F(ServerTest, StrangersBodiesAreDroppedAsTheyArriveNeverHeld) {
    // 500 peers without the token each send a 4 MiB import at once; the server's memory
    // may not grow by what they send.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < 1200) GTEST_SKIP() << "needs 1200 open files";
    rlim_t old_soft = lim.rlim_cur;
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lim);

    lan_sync::ServerOptions options;
    options.read_limit_ms = 300000;  // a slow machine still sends every body in time
    RunningServer server(state, options);
    constexpr int kPeers = 500;
    const std::string head = "POST /api/credentials/import?token=notthetoken00000 HTTP/1.1\r\nContent-Length: " +
                             std::to_string(lan_sync::kBodyLimit) + "\r\n\r\n";
    const std::string body(lan_sync::kBodyLimit, 'x');  // one buffer, sent by every peer

    struct Peer {
        std::unique_ptr<Socket> socket;
        std::size_t sent = 0;  // of head then body
        std::string reply;
        bool done = false;
    };
    std::vector<Peer> peers(kPeers);
    for (auto& p : peers) {
        p.socket = std::make_unique<Socket>(server.port());
        ASSERT_TRUE(p.socket->connected());
        ::fcntl(p.socket->fd(), F_SETFL, ::fcntl(p.socket->fd(), F_GETFL) | O_NONBLOCK);
    }

    // The peak from here on is the test's.
    ASSERT_TRUE(clear_peak_memory());
    std::int64_t idle_kb = peak_memory_kb();

    const std::size_t total = head.size() + body.size();
    int open = kPeers;
    auto give_up = std::chrono::steady_clock::now() + 10min;
    std::vector<pollfd> fds(kPeers);
    while (open > 0 && std::chrono::steady_clock::now() < give_up) {
        for (int i = 0; i < kPeers; ++i) {
            fds[i] = {peers[i].done ? -1 : peers[i].socket->fd(),
                      short(peers[i].sent < total ? POLLOUT | POLLIN : POLLIN), 0};
        }
        if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (int i = 0; i < kPeers; ++i) {
            Peer& p = peers[i];
            if (p.done || !fds[i].revents) continue;
            while (p.sent < total) {
                std::string_view piece = p.sent < head.size() ? std::string_view(head).substr(p.sent)
                                                              : std::string_view(body).substr(p.sent - head.size());
                ssize_t n = ::send(p.socket->fd(), piece.data(), std::min<std::size_t>(piece.size(), 1 << 18),
                                   MSG_NOSIGNAL);
                if (n <= 0) break;
                p.sent += std::size_t(n);
            }
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(p.socket->fd(), buf, sizeof buf, 0)) > 0) p.reply.append(buf, std::size_t(n));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                p.done = true;
                --open;
            }
        }
    }
    std::int64_t grown_kb = peak_memory_kb() - idle_kb;
    RecordProperty("peak_growth_kib", std::to_string(grown_kb));
    lim.rlim_cur = old_soft;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    int refused = 0;
    for (auto& p : peers) refused += parse_reply(p.reply).status == 403;
    EXPECT_EQ(refused, kPeers);
    EXPECT_LT(grown_kb, 64 * 1024) << "peak memory grew by " << grown_kb << " KiB";
}

TEST_F(ServerTest, HeadsThatNeverEndGetBadRequest) {
    RunningServer server(state);
    // Nothing at all, and a head cut short: each once the client stops sending.
    for (std::string sent : {"", "GET /api/ping HTTP/1.1\r\nHost: x"}) {
        auto r = http_exchange(server.port(), sent);
        EXPECT_EQ(r.status, 400) << sent;
        EXPECT_EQ(r.body, R"({"code":400,"message":"bad request"})");
    }
    // 64 KiB without an end: answered while the client still holds its side open.
    Socket s(server.port());
    s.send("GET /api/ping HTTP/1.1\r\nX: " + std::string(lan_sync::kHeadLimit, 'x'));
    const auto oversize = parse_reply(s.read_all());
    EXPECT_EQ(oversize.status, 400);
    EXPECT_EQ(oversize.body, R"({"code":400,"message":"请求头过大，未处理任何数据"})");

    // A client that connects and leaves at once harms nobody.
    { Socket gone(server.port()); }
    EXPECT_EQ(http_exchange(server.port(), "GET /api/ping HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(ServerTest, IdleAndTricklingClientsAreCutOffWhileOthersAreServed) {
    lan_sync::ServerOptions options;
    options.read_limit_ms = 400;
    RunningServer server(state, options);

    Socket idle(server.port());
    Socket trickle(server.port());
    std::atomic<bool> done{false};
    std::thread dripper([&] {
        // One byte at a time, never finishing the head, until the server gives up on it.
        std::string head = "GET /api/ping HTTP/1.1\r\nX-Long: " + std::string(1000, 'y');
        for (char c : head) {
            if (done || !trickle.send(std::string(1, c))) break;
            std::this_thread::sleep_for(50ms);
        }
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(http_exchange(server.port(), "GET /api/ping HTTP/1.1\r\n\r\n").status, 200);

    EXPECT_EQ(parse_reply(idle.read_all()).status, 400);
    EXPECT_EQ(parse_reply(trickle.read_all()).status, 400);
    done = true;
    dripper.join();

    // A body that stalls is cut short once the time is up: nothing of it is imported,
    // though what came is complete JSON.
    Socket stalled(server.port());
    stalled.send("POST /api/credentials/import?token=" + std::string(kToken) +
                 " HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"credentials\":[{\"account\":\"s\"}]}");
    auto r = parse_reply(stalled.read_all());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.value()["message"], lan_sync::kBodyCutShort);
    EXPECT_EQ(customer_count(), 0);
}

TEST_F(ServerTest, StrangersAreAnsweredAsSoonAsTheRequestLineIsIn) {
    // Each head goes on for 60 KiB and never ends; a stranger is answered after its first
    // line, the rest of its head never gathered.
    RunningServer server(state);
    const std::string filler = "X-Filler: " + std::string(60 * 1024, 'x');
    struct Case {
        std::string line;
        int status;  // 0: not answered before the head ends
    } cases[] = {
        {"GET /api/credentials?token=wrong HTTP/1.1\r\n", 403},
        {"GET /api/credentials HTTP/1.1\r\n", 403},
        {"POST /api/credentials/import?token=abcdefghij01234 HTTP/1.1\n", 400},  // a line ends in CR LF
        {"GET /nowhere HTTP/1.1\r\n", 403},
        {"GET /api/ping HTTP/1.1\r\n", 0},
        {"GET /api/credentials?token=" + std::string(kToken) + " HTTP/1.1\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Socket s(server.port());
        ASSERT_TRUE(s.send(c.line + filler));
        if (c.status) {
            EXPECT_EQ(parse_reply(s.read_all()).status, c.status);
            continue;
        }
        // Not judged yet: nothing comes until the head ends.
        pollfd p{s.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0);
        ASSERT_TRUE(s.send("\r\n\r\n"));
        EXPECT_EQ(parse_reply(s.read_all()).status, 200);
    }
}

TEST_F(ServerTest, IdleConnectionsBeyondTheCapMakeRoomForNewOnes) {
    // The test holds both ends of every connection.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
        lim.rlim_cur = 4096;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    lan_sync::ServerOptions options;
    options.max_connections = 200;
    RunningServer server(state, options);

    std::vector<std::unique_ptr<Socket>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<Socket>(server.port()));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(http_exchange(server.port(), "GET /api/ping HTTP/1.1\r\n\r\n").status, 200);

    // The oldest ones were closed without a word; the server never holds more than its cap.
    int still_open = 0;
    for (auto& s : idle) {
        pollfd p{s->fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) ++still_open;
    }
    EXPECT_LE(still_open, 200);
    EXPECT_GE(still_open, 150);
    EXPECT_EQ(lan_sync::connection_cap_for(1024), 896u);
    EXPECT_EQ(lan_sync::connection_cap_for(1u << 20), 1024u);
    EXPECT_EQ(lan_sync::connection_cap_for(100), 16u);
}

TEST_F(ServerTest, SecondServerOnTheSamePortFailsToBindAndTheFirstGoesOn) {
    RunningServer first(state);
    lan_sync::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = first.port();
    lan_sync::SyncServer second(state, options);
    auto err = second.bind();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "Address already in use");
    EXPECT_EQ(http_exchange(first.port(), "GET /api/ping HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(ServerTest, ImportWaitsForTheSharedConnectionsWriteWhilePingsAreAnswered) {
    RunningServer server(state);
    const std::string body = R"({"credentials":[{"account":"w1","name":"等"}]})";
    {
        // The page's connection is in the middle of a write.
        auto conn = lock_db(*h.db);
        core::Tx tx(*conn, "BEGIN IMMEDIATE");
        conn->exec("INSERT INTO customers (name, account) VALUES ('页面', 'p1')");
        auto pending = std::async(std::launch::async, [&] { return http_exchange(server.port(), import_request(body)); });
        EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(http_exchange(server.port(), "GET /api/ping HTTP/1.1\r\n\r\n").status, 200);
        tx.commit();
        auto r = pending.get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.value()["added"], 1);
    }
    // A writer that outlasts the 5 s wait: the import gives up and writes nothing.
    auto conn = lock_db(*h.db);
    core::Tx tx(*conn, "BEGIN IMMEDIATE");
    auto r = http_exchange(server.port(), import_request(R"({"credentials":[{"account":"w2","name":"晚"}]})"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.value()["message"], "导入失败：数据库正被占用，操作未能完成（database is locked）");
    tx.commit();
    core::Stmt st(*conn, "SELECT count(*) FROM customers WHERE account = 'w2'");
    st.step();
    EXPECT_EQ(st.int64(0), 0);
}

// An import stores nothing unless its body arrived whole and is the object the import
// expects; the phone is told so in a Chinese text that ends "未导入任何数据", never
// "已接收 0 条", which it would take for a finished sync.
TEST_F(ServerTest, ImportsThatCannotBeMistakenStoreNothingAndSaySo) {
    lan_sync::ServerOptions options;
    options.read_limit_ms = 300;  // the idle limit a silent body runs into
    RunningServer server(state, options);
    json items = json::array();
    for (int i = 0; i < 50; ++i) items.push_back({{"account", "p" + std::to_string(i)}, {"name", "客户" + std::to_string(i)}});
    const std::string fifty = json{{"credentials", items}}.dump();
    const std::string line = "POST /api/credentials/import?token=" + std::string(kToken) + " HTTP/1.1\r\n";
    const std::string cut = lan_sync::kBodyCutShort;
    const std::string not_json = "同步数据不是有效的 JSON，未导入任何数据";
    const std::string not_list = "同步数据应为含 credentials 列表的对象，未导入任何数据";
    const std::string not_utf8 = "同步数据含有无效的 UTF-8 文字，未导入任何数据";
    const std::string bad_head = "请求格式错误（请求头或数据长度无效），未导入任何数据";
    struct Case {
        const char* what;
        std::string request;
        bool close;  // the peer closes its side after sending; else it stays silent
        std::string told;
        int status = 400;
    } cases[] = {
        {"half of 50 items, then closed", line + "Content-Length: " + std::to_string(fifty.size()) + "\r\n\r\n" +
                                              fifty.substr(0, fifty.size() / 2), true, cut},
        {"half of 50 items, then silent", line + "Content-Length: " + std::to_string(fifty.size()) + "\r\n\r\n" +
                                              fifty.substr(0, fifty.size() / 2), false, cut},
        {"complete JSON short of its length, closed",
         line + "Content-Length: " + std::to_string(fifty.size() + 24) + "\r\n\r\n" + fifty, true, cut},
        {"complete JSON short of its length, silent",
         line + "Content-Length: " + std::to_string(fifty.size() + 24) + "\r\n\r\n" + fifty, false, cut},
        {"no length, a JSON body", line + "\r\n" + fifty, true,
         "同步数据缺少 Content-Length（数据长度），未导入任何数据", 411},
        {"items that are not objects", import_request(R"({"credentials":[1,"a",null,true,2.5]})"), true,
         "同步数据第 1 条不是对象，未导入任何数据"},
        {"an array after an object", import_request(R"({"credentials":[{"account":"a"},[[[]]]]})"), true,
         "同步数据第 2 条不是对象，未导入任何数据"},
        {"an item holding an object", import_request(R"({"credentials":[{"name":"甲"},{"name":"乙"},{"notes":{"a":1}}]})"), true,
         "同步数据第 3 条含有不是文字或数字的值，未导入任何数据"},
        {"a field holding a list", import_request(R"({"credentials":[{"name":"甲"},{"account":[["a"],{"b":[]}],"name":"乙"}]})"),
         true, "导入失败：第 2 条：客户账号应为文本，未保存", 500},
        {"two lists", import_request(R"({"credentials":[],"credentials":[{"account":"a"}]})"), true, not_list},
        {"empty", import_request(""), true, not_json},
        {"not json", import_request("not json"), true, not_json},
        {"trailing text", import_request(fifty + " x"), true, not_json},
        {"an escaped lone surrogate", import_request(R"({"credentials":[{"account":"a\udc00"}]})"), true, not_json},
        {"an array", import_request("[]"), true, not_list},
        {"credentials a text", import_request(R"({"credentials":"abc"})"), true, not_list},
        {"credentials an object", import_request(R"({"credentials":{}})"), true, not_list},
        {"no credentials", import_request(R"({"items":[]})"), true, not_list},
        {"an account not UTF-8", import_request("{\"credentials\":[{\"account\":\"U\xff\xfe" "1\"}]}"), true, not_utf8},
        {"a later name not UTF-8",
         import_request("{\"credentials\":[{\"account\":\"ok\"},{\"account\":\"x\",\"name\":\"\xe7\x94\"}]}"), true, not_utf8},
        {"a header line ending in a bare LF",
         line + "X-A: 1\nContent-Length: " + std::to_string(fifty.size()) + "\r\n\r\n" + fifty, true, bad_head},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Socket s(server.port());
        ASSERT_TRUE(s.send(c.request));
        if (c.close) s.shut_write();
        auto r = parse_reply(s.read_all());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.value(), json({{"code", c.status}, {"message", c.told}}));
        EXPECT_EQ(customer_count(), 0);  // stored: nothing
    }
    // The same 50 items whole are imported, whatever else the object holds beside them.
    auto whole = http_exchange(server.port(), import_request(R"({"other":[[[[{"x":[]}]]]],"credentials":)" +
                                                             items.dump() + R"(,"more":{"a":[1]}})"));
    EXPECT_EQ(whole.value()["message"], "已接收 50 条，新增 50 条、更新 0 条");
    EXPECT_EQ(customer_count(), 50);
}

// Bodies being read share one budget: token holders that each announce the largest body
// and stop short of it hold it whole, and an import past it is told to come back later.
// The phone's other requests are served meanwhile, and the budget comes back as bodies end.
TEST_F(ServerTest, BodiesHeldForPhonesShareOneBudget) {
    RunningServer server(state);
    const std::size_t budget = lan_sync::ServerOptions{}.body_budget;
    const std::size_t big = lan_sync::kBodyLimit;
    ASSERT_EQ(budget, 4 * big);
    auto body_of = [&](const std::string& account) {
        std::string j = R"({"credentials":[{"account":")" + account + R"(","name":")" + account + R"("}]})";
        return j + std::string(big - j.size(), ' ');
    };
    const std::string busy = R"({"code":503,"message":"手机同步繁忙，请稍后重试，未导入任何数据"})";

    // Four holders, each 24 bytes short of its 4 MiB.
    std::vector<std::unique_ptr<Socket>> holders;
    for (int i = 0; i < 4; ++i) {
        holders.push_back(std::make_unique<Socket>(server.port()));
        std::string request = import_request(body_of("h" + std::to_string(i)));
        ASSERT_TRUE(holders.back()->send(request.substr(0, request.size() - 24)));
    }
    ASSERT_TRUE(wait_until([&] { return server.server().body_bytes_held() == budget; }));

    // Eight more, large and small: each answered 503 at once, nothing stored.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        Socket late(server.port());
        std::string request = import_request(i % 2 ? body_of("late" + std::to_string(i)) : R"({"credentials":[{"account":"s"}]})");
        ASSERT_TRUE(late.send(request.substr(0, std::min<std::size_t>(request.size(), 4096))));
        auto r = parse_reply(late.read_all());
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, busy);
    }
    // The phone's other requests go on.
    EXPECT_EQ(http_exchange(server.port(), "GET /api/ping HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(http_exchange(server.port(), "GET /api/credentials?token=" + std::string(kToken) + " HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(server.server().body_bytes_held(), budget);

    // One holder gives up: told its body was cut short, and its share comes back.
    holders[0]->shut_write();
    auto gave_up = parse_reply(holders[0]->read_all());
    EXPECT_EQ(gave_up.status, 400);
    EXPECT_EQ(gave_up.value()["message"], lan_sync::kBodyCutShort);
    ASSERT_TRUE(wait_until([&] { return server.server().body_bytes_held() == budget - big; }));
    auto small = http_exchange(server.port(), import_request(R"({"credentials":[{"account":"small","name":"小"}]})"));
    EXPECT_EQ(small.value()["added"], 1);

    // One finishes its body: imported whole.
    ASSERT_TRUE(holders[1]->send(std::string(24, ' ')));
    EXPECT_EQ(parse_reply(holders[1]->read_all()).value()["added"], 1);
    // The others close without finishing.
    holders.clear();
    ASSERT_TRUE(wait_until([&] { return server.server().body_bytes_held() == 0; }));
    auto conn = h.open();
    core::Stmt st(conn, "SELECT group_concat(account, ',') FROM (SELECT account FROM customers ORDER BY account)");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "h1,small");
}

// Token holders that announce bodies and then trickle (less than 1 kB in 30 s, on a
// clock the test moves) give way to a real import, at the body budget and at the
// connection cap: each is told its body did not arrive whole, and the import goes through.
TEST_F(ServerTest, TricklingBodiesGiveWayToARealImport) {
    FixedClock clock(1'000'000);
    lan_sync::ServerOptions options;
    options.clock = &clock;
    options.read_limit_ms = 60000;  // a byte every 10 s keeps a body within it
    options.max_connections = 6;
    RunningServer server(state, options);
    const std::size_t big = lan_sync::kBodyLimit;
    struct Case {
        const char* what;
        std::size_t announced;  // each holder's
        int holders;
    } cases[] = {
        {"at the body budget", big, 4},
        {"at the connection cap", 100, 6},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<Socket>> holders;
        const std::string head = "POST /api/credentials/import?token=" + std::string(kToken) +
                                 " HTTP/1.1\r\nContent-Length: " + std::to_string(c.announced) + "\r\n\r\n";
        for (int i = 0; i < c.holders; ++i) {
            holders.push_back(std::make_unique<Socket>(server.port()));
            ASSERT_TRUE(holders.back()->send(head + "{"));
        }
        ASSERT_TRUE(wait_until([&] { return server.server().body_bytes_held() == c.announced * c.holders; }));
        // A byte every 10 s from each, three times.
        for (int step = 0; step < 3; ++step) {
            clock.set(clock.now_ms() + 10000);
            for (auto& h : holders) ASSERT_TRUE(h->send(" "));
        }
        const std::string account = "real" + std::to_string(n++);
        auto real = http_exchange(server.port(), import_request(R"({"credentials":[{"account":")" + account + R"(","name":")" + account + R"("}]})"));
        EXPECT_EQ(real.status, 200) << real.body;
        EXPECT_EQ(real.value()["added"], 1);
        // Those that gave way were closed, and told why unless the close overtook the reply.
        int gave_way = 0;
        for (auto& h : holders) {
            pollfd p{h->fd(), POLLIN, 0};
            if (::poll(&p, 1, 0) != 1) continue;
            ++gave_way;
            auto r = parse_reply(h->read_all());
            if (r.status == 0) continue;
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.value()["message"], lan_sync::kBodyCutShort);
        }
        EXPECT_GE(gave_way, 1);
        EXPECT_LT(gave_way, c.holders) << "only what the import needed";
        holders.clear();
        ASSERT_TRUE(wait_until([&] { return server.server().body_bytes_held() == 0; }));
    }
    EXPECT_EQ(customer_count(), 2);
}

// At the connection cap, idle newcomers push out other idle connections, never an import
// whose body is on its way: that phone's sync still goes through.
TEST_F(ServerTest, AnImportBeingReadKeepsItsPlaceAtTheCap) {
    lan_sync::ServerOptions options;
    options.max_connections = 20;
    RunningServer server(state, options);
    const std::string request = import_request(R"({"credentials":[{"account":"kept","name":"留"}]})");
    Socket phone(server.port());
    ASSERT_TRUE(phone.send(request.substr(0, request.size() - 5)));
    ASSERT_TRUE(wait_until([&] { return server.server().body_bytes_held() > 0; }));
    std::vector<std::unique_ptr<Socket>> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Socket>(server.port()));
    EXPECT_EQ(http_exchange(server.port(), "GET /api/ping HTTP/1.1\r\n\r\n").status, 200);
    ASSERT_TRUE(phone.send(request.substr(request.size() - 5)));
    EXPECT_EQ(parse_reply(phone.read_all()).value()["added"], 1);
    EXPECT_EQ(customer_count(), 1);
}

// A reply's time limit is one without progress, on a clock the test moves: a phone that
// reads a large export slowly but steadily gets all of it, however many limits that takes;
// one that stops reading is cut off after the limit.
TEST_F(ServerTest, SteadyReadersGetWholeExportsAndStalledOnesAreCutOff) {
    add_customers(100000);
    FixedClock clock(1'000'000);
    lan_sync::ServerOptions options;
    options.clock = &clock;
    options.write_limit_ms = 1000;
    RunningServer server(state, options);
    const std::string request = "GET /api/credentials?token=" + std::string(kToken) + " HTTP/1.1\r\n\r\n";

    // Steady: at most 64 KiB are read, then 200 ms pass, again and again. The first read
    // waits while the export is made, however long a busy machine takes: no limit runs then.
    Socket steady(server.port(), 65536);
    ASSERT_TRUE(steady.send(request));
    std::string raw;
    std::int64_t waited_ms = 0;
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::recv(steady.fd(), buf, sizeof buf, 0)) > 0) {
        raw.append(buf, std::size_t(n));
        clock.set(clock.now_ms() + 200);
        waited_ms += 200;
    }
    auto r = parse_reply(raw);
    ASSERT_EQ(r.status, 200);
    EXPECT_GT(r.body.size(), std::size_t(12) << 20);  // far more than the sockets between us hold
    EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size())), std::string::npos);
    EXPECT_EQ(r.value()["data"]["credentials"].size(), 100000u);
    EXPECT_GT(waited_ms, 5 * options.write_limit_ms) << "the reply took several limits";

    // Stalled: its reply has begun, then it reads nothing while the limit passes.
    Socket stalled(server.port(), 4096);
    ASSERT_TRUE(stalled.send(request));
    pollfd p{stalled.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kReplyGuardMs), 1);
    // Time passes while it reads nothing: cut off with a reset, which reaches it even so.
    ASSERT_TRUE(wait_until([&] {
        clock.set(clock.now_ms() + 100);
        pollfd q{stalled.fd(), 0, 0};
        return ::poll(&q, 1, 0) == 1 && (q.revents & (POLLERR | POLLHUP));
    }));
    EXPECT_LT(stalled.read_all().size(), raw.size());
    EXPECT_EQ(http_exchange(server.port(), "GET /api/ping HTTP/1.1\r\n\r\n").status, 200);
}

}  // namespace
}  // namespace quorin::test
