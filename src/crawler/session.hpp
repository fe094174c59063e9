// One customer account's portal state during one crawl command: credentials and names,
// the profile, the cookies the portal has set, the alias map and the two callbacks
// through which the client reports. Used by one task at a time, never shared.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "crawler/profile.hpp"

namespace quorin::crawler {

// Host key ("*" for every host) -> cookie name -> value. Only names and values are kept.
using CookieJar = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

using LogFn = std::function<void(const std::string& line)>;
using ProgressFn = std::function<void(const std::string& stage, const std::string& message)>;

struct PortalSession {
    std::string username;
    std::string password;
    std::string name;           // the customer name given by the caller; may be empty
    std::string customer_name;  // the name read from the portal (restore or detection)
    const BrandProfile* profile = nullptr;
    CookieJar cookies;
    std::map<std::string, std::string> aliases;  // portal alias -> register name
    LogFn log;
    ProgressFn progress;
    std::uint64_t last_request_ms = 0;
    // Whether the cookies came from a saved session file and have not been renewed by a
    // fresh sign-in since; a portal answer that says the session expired then renews it once.
    bool restored_from_file = false;

    void write_log(const std::string& line) const {
        if (log) log(line);
    }
    void report(const std::string& stage, const std::string& message) const {
        if (progress) progress(stage, message);
    }
};

PortalSession new_portal_session(const BrandProfile& profile, std::string username, std::string password,
                                 std::string name, LogFn log, ProgressFn progress);

}  // namespace quorin::crawler
