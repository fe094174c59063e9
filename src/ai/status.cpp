/*
 * Builds the JSON status reply on the AI plugin and the local engine. ai_status probes for Node,
 * the manifest and a model file on each call, while the memory size is measured once per process
 * and then reused. The engine is reported available exactly when no reason against it was found.
 */
#include "ai/status.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "ai/package.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform/memory.hpp"

namespace quorin::ai {

namespace fs = std::filesystem;

namespace {

// A `node` that hangs must not freeze the window: it counts as missing after this long.
constexpr std::int64_t kNodeProbeTimeoutMs = 10000;

double measure_memory_gb() {
    auto bytes = platform::installed_memory_bytes();
    // Rounding comes before the tier is chosen: 15.6 GB becomes 16 and so lands in tier "L".
    if (!bytes) return 8.0;
    // Whole gigabytes, halves to the even number, as the system's own memory report rounds.
    return std::nearbyint(static_cast<double>(*bytes) / (1024.0 * 1024.0 * 1024.0));
}

// A folder that cannot be opened or read counts as holding no model. The extension is matched in
// any letter case, and a bare ".gguf" is passed over because its only dot comes first.
bool has_model_file(const fs::path& models) {
    std::error_code ec;
    fs::directory_iterator it(models, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        std::string name = it->path().filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        if (core::iequals_ascii(name.substr(dot + 1), "gguf")) return true;
    }
    return false;
}

}  // namespace

double total_memory_gb() {
    static std::once_flag once;
    static double value = 8.0;
    std::call_once(once, [] { value = measure_memory_gb(); });
    return value;
}

std::string memory_tier(double gb) {
    if (gb >= 16) return "L";
    if (gb >= 8) return "M";
    return "S";
}

std::int64_t memory_whole_gb(double gb) {
    if (std::isnan(gb)) return 0;
    double r = std::round(gb);
    // The bound is 2^63, one above the largest int64, which a double cannot hold exactly; casting
    // a value at or past it would be undefined.
    if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Starts a child process and blocks until it ends or times out.
bool node_present() {
    platform::ChildRequest request;
    request.program = "node";
    request.args = {"--version"};
    request.timeout_ms = kNodeProbeTimeoutMs;
    request.dies_with_program = true;
    return platform::run_child(request).ok();
}

json ai_status() {
    const fs::path dir = ai_plugin_dir();
    std::error_code ec;
    // The link itself is examined, so a manifest.json link with a missing target still counts as
    // installed.
    const bool installed = fs::exists(fs::symlink_status(dir / "manifest.json", ec));
    std::string refusal;
    auto manifest = read_ai_manifest(&refusal);
    const double gb = total_memory_gb();

    json reason = nullptr;
    // The first failing check gives the reason, so a missing Node hides any plugin problem.
    if (!node_present()) reason = "未检测到 Node.js 运行时（AI 本地推理依赖它），请安装 Node.js 后重试，或使用经典版";
    else if (!installed) reason = "AI 分析插件未安装，请先安装插件（插件内含本地模型）";
    else if (!refusal.empty()) reason = "AI 分析插件清单无法读取：" + refusal;
    else if (!has_model_file(dir / "models")) reason = "插件内未找到模型文件（models/*.gguf）";

    json hardware = {{"tier", memory_tier(gb)}, {"memGB", memory_whole_gb(gb)}, {"hasGpu", false},
                     {"gpuBackends", json::array()}, {"cpuFeatures", json::array()}};
    json engine = {{"available", reason.is_null()}, {"reason", reason}, {"hardware", hardware},
                   {"mockMode", ai_mock_mode()}};
    json plugin = {{"installed", installed}, {"manifest", manifest ? *manifest : json()}};
    return {{"ok", true}, {"data", {{"plugin", plugin}, {"engine", engine}}}};
}

}  // namespace quorin::ai
