// The fake program server's update feed and installer downloads:
//   GET /downloads/app-latest.yml   the feed of the current release (text/yaml):
//                                   "version:", the files list, "path:", "sha512:" (base64)
//   GET /downloads/{installer}      the installer of the current release; other names 404
// Both can be scripted like any server path (/__fake/server/script). Their requests are
// logged apart from the server's request log, since every program start asks for the
// feed and tests that read that log must not see it.
// By default the release is the program's own version, so a check finds nothing to do.
//
// Control routes (200 {} unless said otherwise; 400 {"error"} on a bad request):
//   POST /__fake/update/release  {version?, installerText? | installerBase64? | size?,
//                                 fault?, chunkSize?, chunkDelayMs?, holdAtBytes?}
//        holdAtBytes: a body of declared length stops once this many bytes are sent,
//                     until /__fake/update/resume, so a test can look at a download under way
//        fault: "cut"        the body stops halfway through its declared length
//               "chunked"    chunked transfer, no declared length
//               "oversize"   declares half the length and sends all of it
//               "bad-digest" the feed announces the digest of other bytes
//               "no-digest"  the feed has no sha512 line
//   POST /__fake/update/resume   lets a held installer body go on
//   POST /__fake/update/reset    back to the default release, empty request log
//   GET  /__fake/update/requests the paths asked for, in order
#pragma once
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quorin::fakes {

struct UpdateRelease {
    std::string version = "0.2.28";  // the program's own version
    std::string installer = std::string(64 * 1024, 'i');
    std::string fault;
    std::size_t chunk_size = 16 * 1024;
    int chunk_delay_ms = 0;
    std::size_t hold_at = 0;  // 0: never held
};

struct UpdateFeedState {
    void set(UpdateRelease r);
    UpdateRelease get() const;
    void reset();
    void record(const std::string& path);
    std::vector<std::string> requests() const;
    std::size_t requests_to(const std::string& path) const;
    void clear_requests();
    // A held body waits until resume() (or the server stops).
    void resume();
    bool resumed() const;

private:
    mutable std::mutex mutex_;
    UpdateRelease release_;
    std::vector<std::string> requests_;
    bool resumed_ = false;
};

// "varen-workbench-Setup-{version}.AppImage"
std::string fake_installer_name(const std::string& version);
// The base64 SHA-512 the feed announces for these bytes.
std::string fake_sha512_base64(const std::string& bytes);
// The feed text of a release.
std::string fake_feed_text(const UpdateRelease& r);

}  // namespace quorin::fakes
