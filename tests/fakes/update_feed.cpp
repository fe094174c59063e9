/*
 * Answers the update feed and installer downloads from one mutex-guarded state, which the control
 * routes replace, resume or reset. A download handler logs the path first, lets a scripted answer
 * take over, and otherwise works from a copy of the current release. Installer bodies are sent by
 * content providers that run after the handler has returned, so they own their bytes but still
 * refer to the server and feed states to notice a stop or a resume.
 */
#include "fakes/update_feed.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/text.hpp"
#include "fakes/fakes.hpp"
#include "fakes/server_api.hpp"

namespace quorin::fakes {

// A new release takes back an earlier resume, so its own hold takes effect. The request log is
// kept; only reset and clear_requests empty it.
void UpdateFeedState::set(UpdateRelease r) {
    std::lock_guard lock(mutex_);
    release_ = std::move(r);
    resumed_ = false;
}

UpdateRelease UpdateFeedState::get() const {
    std::lock_guard lock(mutex_);
    return release_;
}

void UpdateFeedState::reset() {
    std::lock_guard lock(mutex_);
    release_ = UpdateRelease{};
    requests_.clear();
    resumed_ = false;
}

// The flag stays set until the next set or reset: a resume sent before the body reaches its hold
// still counts, and later downloads of the same release are not held.
void UpdateFeedState::resume() {
    std::lock_guard lock(mutex_);
    resumed_ = true;
}

bool UpdateFeedState::resumed() const {
    std::lock_guard lock(mutex_);
    return resumed_;
}

void UpdateFeedState::record(const std::string& path) {
    std::lock_guard lock(mutex_);
    requests_.push_back(path);
}

std::vector<std::string> UpdateFeedState::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t UpdateFeedState::requests_to(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), path));
}

void UpdateFeedState::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

UpdateFeedState* make_update_feed_state() { return new UpdateFeedState(); }
void destroy(UpdateFeedState* s) { delete s; }

std::string fake_installer_name(const std::string& version) { return "varen-workbench-Setup-" + version + ".AppImage"; }

// Encodes the raw digest bytes, not their hex text.
std::string fake_sha512_base64(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha512(), nullptr);
    return core::base64_encode(std::string_view(reinterpret_cast<char*>(out), n));
}

std::string fake_feed_text(const UpdateRelease& r) {
    std::string name = fake_installer_name(r.version);
    // One extra byte is hashed for the bad digest, so the feed stays well formed and the size
    // stays true: only comparing the digest with the download shows the fault.
    std::string digest = fake_sha512_base64(r.fault == "bad-digest" ? r.installer + "x" : r.installer);
    bool with_digest = r.fault != "no-digest";
    std::string feed = "version: " + r.version + "\nfiles:\n  - url: " + name + "\n";
    if (with_digest) feed += "    sha512: " + digest + "\n";
    feed += "    size: " + std::to_string(r.installer.size()) + "\npath: " + name + "\n";
    if (with_digest) feed += "sha512: " + digest + "\n";
    feed += "releaseDate: '2026-11-30T08:00:00.000Z'\n";
    return feed;
}

namespace {

// Sleeps in 5 ms slices so that a stopping server does not wait out the whole delay.
void pause(const ServerState& st, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!st.halted.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// False means nothing was scripted and the response is untouched, so the caller must still answer.
bool answer_scripted(ServerState& st, const std::string& path, httplib::Response& res) {
    auto scripted = st.take_script(path);
    if (!scripted) return false;
    if (scripted->delay_ms > 0) pause(st, scripted->delay_ms);
    res.status = scripted->status;
    for (const auto& [name, value] : scripted->headers) res.set_header(name.c_str(), value);
    res.set_content(scripted->body, scripted->content_type);
    return true;
}

// There is no time limit: only a resume or the server's stop ends the wait.
void hold_until_resumed(const ServerState& st, const UpdateFeedState& feed) {
    while (!st.halted.load() && !feed.resumed()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void serve_installer(ServerState& st, UpdateFeedState& feed, const UpdateRelease& r, httplib::Response& res) {
    // Shared with the provider, because the caller's release is gone by the time the body is sent.
    auto body = std::make_shared<std::string>(r.installer);
    // A step of 0 would write nothing and the body would never advance.
    size_t step = std::max<size_t>(1, r.chunk_size);
    int delay = r.chunk_delay_ms;
    const char* type = "application/octet-stream";
    if (r.fault == "chunked") {
        // Keeps its own position in `at` and ends the body with done(), since no length tells the
        // client where it stops. 64 KiB in 16 KiB steps takes four calls, the fourth calling
        // done().
        res.set_chunked_content_provider(type, [body, step, delay, &st, at = size_t(0)](size_t, httplib::DataSink& sink) mutable {
            if (delay > 0) pause(st, delay);
            size_t n = std::min(step, body->size() - at);
            if (n > 0 && !sink.write(body->data() + at, n)) return false;
            at += n;
            if (at >= body->size()) sink.done();
            return true;
        });
        // The hold is set up only below, so holdAtBytes has no effect on a chunked body.
        return;
    }
    size_t declared = r.fault == "oversize" ? body->size() / 2 : body->size();
    bool cut = r.fault == "cut";
    bool oversize = r.fault == "oversize";
    size_t hold_at = r.hold_at;
    res.set_content_provider(declared, type, [body, step, delay, cut, oversize, hold_at, &st, &feed](size_t offset, size_t, httplib::DataSink& sink) {
        // Checked only between pieces, so a piece that crosses the middle goes out whole: 65536
        // bytes in steps of 16384 stop at exactly 32768, in steps of 40000 at 40000.
        if (cut && offset >= body->size() / 2) return false;  // the connection closes mid-body
        // Everything goes out in a single write, so the chunk size, delay and hold do not apply to
        // this fault.
        if (oversize) return sink.write(body->data(), body->size());  // more than declared
        if (hold_at > 0 && offset >= hold_at) hold_until_resumed(st, feed);
        if (delay > 0) pause(st, delay);
        size_t n = std::min(step, body->size() - offset);
        // Shortens the piece before the hold so that exactly hold_at bytes are out when the wait
        // begins. With a hold at 20000 and steps of 16384, the pieces are 16384 and 3616 bytes.
        if (hold_at > offset) n = std::min(n, hold_at - offset);
        return sink.write(body->data() + offset, n);
    });
}

}  // namespace

// The handlers keep references to both states, so these must outlive the server's use of its
// routes.
void install_update_feed(httplib::Server& server, ServerState& st, UpdateFeedState& feed) {
    const std::string feed_path = "/downloads/app-latest.yml";
    // Registered before the pattern route below, which also matches this path; the server takes
    // the first match.
    server.Get(feed_path, [&st, &feed, feed_path](const httplib::Request& req, httplib::Response& res) {
        feed.record(req.path);
        if (answer_scripted(st, feed_path, res)) return;
        res.set_content(fake_feed_text(feed.get()), "text/yaml");
    });
    server.Get(R"(/downloads/([^/]+))", [&st, &feed](const httplib::Request& req, httplib::Response& res) {
        feed.record(req.path);
        if (answer_scripted(st, req.path, res)) return;
        // One copy serves both the name check and the body, so a release set meanwhile cannot mix
        // the two.
        UpdateRelease r = feed.get();
        if (req.matches[1] != fake_installer_name(r.version)) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        serve_installer(st, feed, r, res);
    });

    auto reply = [](httplib::Response& res, int status, const json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    };
    server.Post("/__fake/update/reset", [&feed, reply](const httplib::Request&, httplib::Response& res) {
        feed.reset();
        reply(res, 200, json::object());
    });
    server.Post("/__fake/update/resume", [&feed, reply](const httplib::Request&, httplib::Response& res) {
        feed.resume();
        reply(res, 200, json::object());
    });
    server.Get("/__fake/update/requests", [&feed, reply](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, json(feed.requests()));
    });
    server.Post("/__fake/update/release", [&feed, reply](const httplib::Request& req, httplib::Response& res) {
        // An empty body counts as {} and gives the default release. Parsing without exceptions
        // turns bad JSON into a discarded value, which the object check refuses.
        json body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
        if (!body.is_object()) return reply(res, 400, json{{"error", "a JSON object is required"}});
        // Starts from the defaults, not from the current release: a field left out goes back to
        // its default.
        UpdateRelease r;
        // A value of the wrong type is treated as absent, here and in `number`.
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto it = body.find(key);
            if (it == body.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        auto number = [&](const char* key, long fallback) {
            auto it = body.find(key);
            return it != body.end() && it->is_number_integer() ? it->get<long>() : fallback;
        };
        r.version = text("version").value_or(r.version);
        r.fault = text("fault").value_or("");
        static const char* faults[] = {"", "cut", "chunked", "oversize", "bad-digest", "no-digest"};
        if (std::find(std::begin(faults), std::end(faults), r.fault) == std::end(faults))
            return reply(res, 400, json{{"error", "unknown fault " + r.fault}});
        // The first usable source wins: text, then base64, then size. With none of them, or a
        // negative size, the default installer stays.
        if (auto t = text("installerText")) {
            r.installer = *t;
        } else if (auto b64 = text("installerBase64")) {
            auto bytes = core::base64_decode(*b64);
            if (!bytes) return reply(res, 400, json{{"error", "installerBase64: " + bytes.error}});
            r.installer = *bytes.bytes;
        } else if (long size = number("size", -1); size >= 0) {
            if (size > 64L * 1024 * 1024) return reply(res, 400, json{{"error", "size is at most 64 MiB"}});
            r.installer.assign(static_cast<size_t>(size), '\0');
            // The letters repeat every 26 bytes: size 28 gives a to z, then ab.
            for (size_t i = 0; i < r.installer.size(); ++i) r.installer[i] = char('a' + i % 26);
        }
        // Limits are applied before the casts, since a negative number would become a huge size_t.
        r.chunk_size = static_cast<size_t>(std::max(1L, number("chunkSize", static_cast<long>(r.chunk_size))));
        r.chunk_delay_ms = static_cast<int>(std::clamp(number("chunkDelayMs", 0), 0L, 60000L));
        r.hold_at = static_cast<size_t>(std::max(0L, number("holdAtBytes", 0)));
        // The state changes only here, so a refused request leaves the current release in place.
        feed.set(std::move(r));
        reply(res, 200, json::object());
    });
}

}  // namespace quorin::fakes
