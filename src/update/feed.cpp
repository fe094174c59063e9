/*
 * Pulls the version and the digest out of the feed text, ranks versions as three integers and
 * builds the installer's file names. A check passes a version through version_is_safe and is_newer
 * before installer_file_name, which inserts the text exactly as given.
 */
#include "update/feed.hpp"

#include <vector>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace quorin::update {

namespace {

std::string_view strip_all(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::string feed_value(std::string_view feed, std::string_view key) {
    while (!feed.empty()) {
        auto nl = feed.find('\n');
        std::string_view line = feed.substr(0, nl);
        // A last line without a newline leaves the feed empty, which ends the loop.
        feed = nl == std::string_view::npos ? std::string_view() : feed.substr(nl + 1);
        std::string_view t = core::trim_ws(line);
        if (t.substr(0, key.size()) != key) continue;
        std::string_view v = core::trim_ws(t.substr(key.size()));
        // Single quotes go first, so '"0.3.0"' comes out bare, while "'0.3.0'" keeps its single
        // quotes.
        return std::string(strip_all(strip_all(v, '\''), '"'));
    }
    return "";
}

}  // namespace

std::string feed_version(std::string_view feed) { return feed_value(feed, "version:"); }
std::string feed_sha512(std::string_view feed) { return feed_value(feed, "sha512:"); }

std::optional<VersionTriple> parse_version(std::string_view text) {
    text = core::trim_ws(text);
    std::vector<std::string_view> pieces;
    while (true) {
        auto dot = text.find('.');
        pieces.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text = text.substr(dot + 1);
    }
    if (pieces.size() < 2) return std::nullopt;
    auto major = core::parse_int(pieces[0]);
    auto minor = core::parse_int(pieces[1]);
    if (!major || !minor) return std::nullopt;
    std::int64_t patch = 0;
    if (pieces.size() > 2) patch = core::parse_int(pieces[2]).value_or(0);
    return VersionTriple{*major, *minor, patch};
}

bool is_newer(std::string_view feed_version, std::string_view current) {
    if (feed_version.empty()) return false;
    auto theirs = parse_version(feed_version);
    auto ours = parse_version(current);
    // Tuples compare number by number from the major on: 0.10.0 beats 0.2.28 because 10 > 2,
    // though as text it would sort lower. If either side does not parse, nothing is newer.
    return theirs && ours && *theirs > *ours;
}

bool version_is_safe(std::string_view version) {
    if (version.empty() || version.find("..") != std::string_view::npos) return false;
    for (char c : version) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string installer_file_name(std::string_view version) {
    return "varen-workbench-Setup-" + std::string(version) + ".AppImage";
}

std::string partial_file_name(std::string_view version) { return installer_file_name(version) + ".part"; }

std::filesystem::path updates_dir() { return core::data_dir() / "updates"; }

}  // namespace quorin::update
