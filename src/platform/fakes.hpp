// Stand-ins for tests: they record what the program asked for and answer as told.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/dialogs.hpp"
#include "platform/launcher.hpp"
#include "platform/net_interfaces.hpp"

namespace quorin::platform {

class FakeClipboard final : public Clipboard {
public:
    std::optional<std::string> set_text(const std::string& t) override {
        // A refused write leaves text, image and the count as they were.
        if (refuse) return refuse;
        text = t;
        // One content at a time, as on a real clipboard: after a successful write exactly one of
        // text and image is set.
        image.reset();
        ++writes;
        return std::nullopt;
    }
    std::optional<std::string> set_image(const RgbaImage& img) override {
        if (refuse) return refuse;
        image = img;
        text.reset();
        ++writes;
        return std::nullopt;
    }
    std::optional<std::string> refuse;  // when set, every write fails with this text
    std::optional<std::string> text;
    std::optional<RgbaImage> image;
    int writes = 0;
};

// A call is recorded before it is answered, and the one answer serves all three kinds of dialog
// until the test changes it.
class FakeDialogs final : public Dialogs {
public:
    std::optional<std::filesystem::path> save(const SaveRequest& r) override {
        saves.push_back(r);
        return answer;
    }
    std::optional<std::filesystem::path> open(const OpenRequest& r) override {
        opens.push_back(r);
        return answer;
    }
    std::optional<std::filesystem::path> folder(const FolderRequest& r) override {
        folders.push_back(r);
        return answer;
    }
    std::optional<std::filesystem::path> answer;  // nullopt: the user cancels
    std::vector<SaveRequest> saves;
    std::vector<OpenRequest> opens;
    std::vector<FolderRequest> folders;
};

class FakeLauncher final : public Launcher {
public:
    struct Start {
        std::string program;
        std::vector<std::string> args;
    };
    bool start(const std::string& program, const std::vector<std::string>& args) override {
        std::lock_guard<std::mutex> g(mutex);
        // Recorded even when succeed is false, so a test can see what a failed launch asked for.
        starts.push_back({program, args});
        return succeed;
    }
    bool succeed = true;
    // Public so that a test can hold it while reading starts, when another thread may still be
    // launching.
    std::mutex mutex;
    std::vector<Start> starts;
};

class FakeNetInterfaces final : public NetInterfaces {
public:
    std::vector<std::string> ipv4_addresses() override {
        std::lock_guard<std::mutex> g(mutex);
        // The copy is made under the lock, so a later change to addresses does not reach the
        // caller's list.
        return addresses;
    }
    // Hold it to change addresses while another thread may be asking for them.
    std::mutex mutex;
    std::vector<std::string> addresses;
};

}  // namespace quorin::platform
