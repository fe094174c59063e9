// Shared pieces of the AI tests: scoped environment variables, a stand-in `node` on
// PATH with a scripted body, and a small package folder written into the data folder.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>
#include <optional>
#include <string>

#include "ai/package.hpp"
#include "core/atomic_file.hpp"
#include "core/dispatcher.hpp"
#include "support/harness.hpp"

namespace quorin::ai::test {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) a variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_all(const fs::path& p) {
    std::string s;
    core::read_file(p, s);
    return s;
}

// A folder put first on PATH. With a body, it holds an executable `node` shell script
// whose arguments and standard input are saved beside it (args.txt, stdin.txt).
class FakeNode {
public:
    explicit FakeNode(const fs::path& folder, std::optional<std::string> body, bool keep_system_path = true)
        : bin_(folder), path_("PATH", std::nullopt) {
        fs::create_directories(bin_);
        if (body) {
            std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (bin_ / "args.txt").string() + "'\ncat > '" +
                                 (bin_ / "stdin.txt").string() + "'\n" + *body + "\n";
            write_file(bin_ / "node", script);
            ::chmod((bin_ / "node").c_str(), 0755);
        }
        std::string path = bin_.string();
        if (keep_system_path) path += ":/usr/bin:/bin";
        ::setenv("PATH", path.c_str(), 1);
    }
    std::string args() const { return read_all(bin_ / "args.txt"); }
    std::string input() const { return read_all(bin_ / "stdin.txt"); }
    bool ran() const { return fs::exists(bin_ / "args.txt"); }

private:
    fs::path bin_;
    ScopedEnv path_;  // restores PATH afterwards
};

// A package folder with a manifest and, when asked, one model file.
inline void write_package(const fs::path& root, const std::string& manifest, const std::string& model_name = "m.gguf") {
    write_file(root / "manifest.json", manifest);
    if (!model_name.empty()) write_file(root / "models" / model_name, "GGUF");
}

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
inline long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// The peak resident size of this process from here on, measured against the size now.
class PeakMemory {
public:
    PeakMemory() {
        // Writing 5 resets the peak to the present size, so an earlier test's peak cannot
        // hide this one's; without it the peak can only be compared with the old peak.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        reset_ = clear.good();
        base_kb_ = reset_ ? status_kb("VmRSS") : status_kb("VmHWM");
    }
    long growth_kb() const { return status_kb("VmHWM") - base_kb_; }
    bool reset() const { return reset_; }

private:
    bool reset_ = false;
    long base_kb_ = 0;
};

// A call in flight: its answer arrives whenever the dispatcher gives it.
struct Pending {
    std::future<quorin::test::CallResult> answer;
    bool answered_within(std::chrono::milliseconds ms) { return answer.wait_for(ms) == std::future_status::ready; }
};

inline Pending start_call(core::Dispatcher& dispatcher, const std::string& cmd, const json& args) {
    auto promise = std::make_shared<std::promise<quorin::test::CallResult>>();
    Pending p{promise->get_future()};
    dispatcher.invoke(cmd, args, std::make_shared<core::Reply>([promise](bool resolved, std::string text) {
                          promise->set_value(quorin::test::CallResult{resolved, std::move(text)});
                      }));
    return p;
}

inline const char* kGoodManifest =
    R"({"id":"ai-analysis","version":"1.2.0","models":["tiny.gguf"],"features":["chat","table-qa"],"extra":{"k":1}})";

}  // namespace quorin::ai::test
