// The download mirror of the AI package: files put in place by a test are served back.
//
//   POST /__fake/ai-mirror/files/<name>[?status=N]   the request body becomes the file;
//                                                    with status, GET answers that status
//   POST /__fake/ai-mirror/files/<name>?holdAt=N     GET sends the first N bytes, then
//                                                    holds the rest until released
//   POST /__fake/ai-mirror/files/<name>?chunked=1    GET sends the file in chunks, its
//                                                    size not announced
//   POST /__fake/ai-mirror/files/<name>?announce=N   the same, announcing Content-Length N
//   POST /__fake/ai-mirror/release                   sends the rest of every held file
//   GET  /__fake/ai-mirror/held                      {"held": transfers waiting now}
//   GET  /ai-mirror/<name>                           the file (404 when none was put)
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "fakes/fakes.hpp"

namespace quorin::fakes {

namespace {

struct MirrorFile {
    int status = 200;
    std::shared_ptr<const std::string> body;
    std::size_t hold_at = 0;  // 0: never held
    bool chunked = false;
    std::string announce;     // a Content-Length sent beside the chunks; empty: none
};

struct MirrorState {
    std::mutex mutex;
    std::condition_variable released_cv;
    std::map<std::string, MirrorFile> files;
    bool released = false;
    int held = 0;
};

}  // namespace

void install_ai_mirror(httplib::Server& server) {
    auto state = std::make_shared<MirrorState>();
    server.Post(R"(/__fake/ai-mirror/files/([^/]+))", [state](const httplib::Request& req, httplib::Response& res) {
        MirrorFile file;
        file.body = std::make_shared<const std::string>(req.body);
        if (req.has_param("status")) file.status = std::stoi(req.get_param_value("status"));
        if (req.has_param("holdAt")) file.hold_at = std::stoul(req.get_param_value("holdAt"));
        file.announce = req.get_param_value("announce");
        file.chunked = req.has_param("chunked") || !file.announce.empty();
        std::lock_guard<std::mutex> g(state->mutex);
        state->files[req.matches[1]] = std::move(file);
        state->released = false;
        res.set_content("{\"ok\":true}", "application/json");
    });
    server.Post("/__fake/ai-mirror/release", [state](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> g(state->mutex);
            state->released = true;
        }
        state->released_cv.notify_all();
        res.set_content("{\"ok\":true}", "application/json");
    });
    server.Get("/__fake/ai-mirror/held", [state](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> g(state->mutex);
        res.set_content("{\"held\":" + std::to_string(state->held) + "}", "application/json");
    });
    server.Get(R"(/ai-mirror/([^/]+))", [state](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(state->mutex);
        auto it = state->files.find(req.matches[1]);
        if (it == state->files.end()) {
            res.status = 404;
            return;
        }
        res.status = it->second.status;
        if (it->second.chunked) {
            auto body = it->second.body;
            if (!it->second.announce.empty()) res.set_header("Content-Length", it->second.announce);
            res.set_chunked_content_provider("application/zip", [body, offset = std::size_t(0)](
                                                                    std::size_t, httplib::DataSink& sink) mutable {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                const std::size_t n = std::min<std::size_t>(body->size() - offset, 65536);
                if (!sink.write(body->data() + offset, n)) return false;
                offset += n;
                return true;
            });
            return;
        }
        if (!it->second.hold_at) {
            res.set_content(*it->second.body, "application/zip");
            return;
        }
        auto body = it->second.body;
        const std::size_t hold_at = std::min(it->second.hold_at, body->size());
        res.set_content_provider(body->size(), "application/zip",
                                 [state, body, hold_at](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset >= hold_at) {
                                         // Held until released, or until the reader is gone.
                                         std::unique_lock<std::mutex> g(state->mutex);
                                         ++state->held;
                                         while (!state->released && sink.is_writable())
                                             state->released_cv.wait_for(g, std::chrono::milliseconds(20));
                                         --state->held;
                                         if (!state->released) return false;
                                     }
                                     const std::size_t end = offset < hold_at ? hold_at : body->size();
                                     const std::size_t n = std::min<std::size_t>(end - offset, 65536);
                                     return sink.write(body->data() + offset, n);
                                 });
    });
}

}  // namespace quorin::fakes
