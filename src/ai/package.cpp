/*
 * Answers where the AI package lives, what the market offers and whether the installed manifest is
 * acceptable, with the digest, JSON and disk-reserve helpers that this needs. Paths, environment
 * values and the manifest are worked out anew on each call, so nothing is cached and no call order
 * is required. A manifest passes from a bounded file read through the UTF-8 check and
 * parse_outside_json to the tests of its keys. Expected failures come back as an empty optional or
 * false.
 */
#include "ai/package.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>

#include "core/atomic_file.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quorin::ai {

namespace fs = std::filesystem;

namespace {

// Where the package is published. The digest stays empty until a release zip is
// published beside it: a download is then refused (no unchecked code is installed) and
// AI_PLUGIN_SHA256 must name the digest of the file the mirror serves.
constexpr const char* kBuiltInMirror =
    "https://quorin.morvanta.com/downloads/ai-plugins/ai-analysis-1.0.0-qwen2.5-1.5b-instruct-q4_k_m.zip";
constexpr const char* kBuiltInSha256 = "";

// The JSON reader's own message for text that does not parse; nothing is built from it.
struct ErrorOnlySax : json::json_sax_t {
    std::string error;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // Returning false ends the parse at the first error, so the message kept is the one for
        // that position.
        return false;
    }
};

}  // namespace

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::optional<json> parse_outside_json(std::string_view text) {
    // The JSON library skips a leading byte-order mark by itself, so it has to be refused before
    // parsing. On text shorter than three bytes substr just gives what is there, and the
    // comparison fails.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) return std::nullopt;
    return core::parse_json_bounded(text);
}

// Meant for text that parse_outside_json has already refused: a text without a syntax error is
// reported as nested too deep, since depth is the remaining reason.
std::string json_error_text(const std::string& text) {
    if (std::string_view(text).substr(0, kByteOrderMark.size()) == kByteOrderMark)
        return "syntax error at line 1, column 1: a byte-order mark is not JSON";
    ErrorOnlySax sax;
    json::sax_parse(text, &sax);
    return sax.error.empty() ? "nesting too deep" : sax.error;
}

namespace {

}  // namespace

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s = v;
    if (!core::is_valid_utf8(s)) return std::nullopt;
    return s;
}

bool ai_mock_mode() {
    auto v = env_text("AI_DEV_MOCK");
    return v && *v == "1";
}

fs::path ai_plugins_root() { return core::data_dir() / "plugins"; }
fs::path ai_plugin_dir() { return ai_plugins_root() / kAiPluginId; }

json ai_plugin_descriptor() {
    json entry = {
        {"id", kAiPluginId},
        {"name", "AI 分析插件"},
        {"version", "1.0.0"},
        {"sizeMB", 1122},
        {"description",
         "内置本地大模型（Qwen2.5-1.5B-Instruct Q4_K_M），支持表格问答、市场分析、报告生成。模型在本地运行，客户数据不出本机。"},
        {"features", json::array({"table-qa", "market-analysis", "chat", "report"})},
        {"mirror", env_text("AI_PLUGIN_MIRROR").value_or(kBuiltInMirror)},
        {"sha256", env_text("AI_PLUGIN_SHA256").value_or(kBuiltInSha256)},
    };
    return json::array({entry});
}

std::optional<json> read_ai_manifest(std::string* refusal) {
    auto path = ai_plugin_dir() / "manifest.json";
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling link counts as present and reaches
    // read_file, which can then give a refusal. A missing manifest leaves `refusal` untouched.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    std::string text;
    if (!core::read_file(path, text, core::kReadFileCap, refusal) || !core::is_valid_utf8(text)) return std::nullopt;
    auto v = parse_outside_json(text);
    if (!v || !v->is_object()) return std::nullopt;
    auto id = v->find("id");
    auto version = v->find("version");
    // The type is tested before get, which throws on a value that is not a string.
    if (id == v->end() || !id->is_string() || id->get<std::string>() != kAiPluginId) return std::nullopt;
    if (version == v->end() || !version->is_string()) return std::nullopt;
    return v;
}

std::optional<std::string> file_sha256_hex(const fs::path& path) {
    auto digest = core::digest_of_file(core::Digest::Kind::sha256, path);
    if (!digest) return std::nullopt;
    auto hex = core::hex_lower(*digest);
    if (hex.empty()) return std::nullopt;
    return hex;
}

bool sha256_hex_matches(const std::string& actual_hex, const std::string& expected) {
    // Only `expected` is lowered, so `actual_hex` must already be lower case, as file_sha256_hex
    // returns it.
    return core::ascii_lower(expected) == actual_hex;
}

bool file_sha256_matches(const fs::path& path, const std::string& expected) {
    auto actual = file_sha256_hex(path);
    // A file that cannot be read counts as a mismatch.
    return actual && sha256_hex_matches(*actual, expected);
}

std::uint64_t disk_reserve_bytes(std::uint64_t disk_bytes) {
    const std::uint64_t one_gib = std::uint64_t(1) << 30;
    // A 10 GiB disk keeps 512 MiB; from 20 GiB upwards the reserve stays at 1 GiB. Zero is tested
    // first, as it would otherwise yield no reserve at all.
    return disk_bytes ? std::min(one_gib, disk_bytes / 20) : one_gib;
}

}  // namespace quorin::ai
