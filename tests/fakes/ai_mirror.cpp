// The download mirror of the AI package: files put in place by a test are served back.
//
//   POST /__fake/ai-mirror/files/<name>[?status=N]   the request body becomes the file;
//                                                    with status, GET answers that status
//   GET  /ai-mirror/<name>                           the file (404 when none was put)
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>

#include "fakes/fakes.hpp"

namespace quorin::fakes {

namespace {

struct MirrorFile {
    int status = 200;
    std::string body;
};

struct MirrorState {
    std::mutex mutex;
    std::map<std::string, MirrorFile> files;
};

}  // namespace

void install_ai_mirror(httplib::Server& server) {
    auto state = std::make_shared<MirrorState>();
    server.Post(R"(/__fake/ai-mirror/files/([^/]+))", [state](const httplib::Request& req, httplib::Response& res) {
        MirrorFile file;
        file.body = req.body;
        if (req.has_param("status")) file.status = std::stoi(req.get_param_value("status"));
        std::lock_guard<std::mutex> g(state->mutex);
        state->files[req.matches[1]] = std::move(file);
        res.set_content("{\"ok\":true}", "application/json");
    });
    server.Get(R"(/ai-mirror/([^/]+))", [state](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(state->mutex);
        auto it = state->files.find(req.matches[1]);
        if (it == state->files.end()) {
            res.status = 404;
            return;
        }
        res.status = it->second.status;
        res.set_content(it->second.body, "application/zip");
    });
}

}  // namespace quorin::fakes
