#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/rows.hpp"
#include "shell/http/http_door.hpp"
#include "support/harness.hpp"

using namespace quorin;
using namespace quorin::core;

namespace {

struct Door {
    test::CoreHarness h;
    shell_http::EventHub hub;
    shell_http::HttpServer server{*h.dispatcher, hub, "secret-token"};
    int port = -1;
    Door() {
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
    EXPECT_EQ(unknown->body, R"({"e":"Command db_get_al not found"})");

    for (std::string body : {std::string("not json"), std::string(R"({"args":{}})"),
                             R"({"cmd":"db_get_all","args":)" + std::string(300000, '[') + std::string(300000, ']') + "}"}) {
        auto bad = d.invoke(body);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 400);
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
    for (int i = 0; i < 200 && !got; ++i) {
        d.hub.publish(shell_http::event_frame("data-updated", json{{"message", "新数据"}, {"ts", 1}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reader.join();
    ASSERT_TRUE(got);
    EXPECT_NE(received.find(R"(data: {"event":"data-updated","payload":{"message":"新数据","ts":1}})"),
              std::string::npos)
        << received;
}
