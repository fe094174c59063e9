// The one road to the local model: `node` runs the inference script on the installed
// package, reads the prompt on standard input and prints one JSON reply line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::ai {

// The script's text as the program carries it; written to the data folder whenever the
// file there differs.
extern const std::string_view kInferenceHelperScript;
inline constexpr const char* kInferenceHelperName = "ai_engine_helper.mjs";

// A model run that has not answered in five minutes has hung or the machine is far too
// slow; the child is killed and the question answered "推理超时".
inline constexpr std::int64_t kInferenceTimeoutMs = 300000;

struct InferenceOutcome {
    bool ok = false;
    std::string text;  // the answer when ok, else the message for the user
};

InferenceOutcome run_local_inference(std::string_view prompt, std::uint32_t max_tokens,
                                     std::int64_t timeout_ms = kInferenceTimeoutMs);

// For a clean stop: ends the model run under way, with everything it started, refuses to
// start another, and returns once it is gone.
void stop_model_runs();

// What of the model's output is read: its standard output up to 16 MB for the reply
// line, its error stream up to 64 kB; a model writing more costs the program no more.
inline constexpr std::size_t kInferenceLineMaxBytes = std::size_t(16) << 20;
inline constexpr std::size_t kInferenceErrorMaxBytes = std::size_t(64) << 10;

// The last line of an output read piece by piece, holding no more than that line: lines
// end at "\n" (a "\r" before it dropped), and a final line break starts no further line.
// A last line longer than `max_bytes` is not kept: line() then gives nothing.
class LastLine {
public:
    // The room for the longest line is set aside at once (untouched until used), so the
    // line never grows by copying.
    explicit LastLine(std::size_t max_bytes) : max_(max_bytes) { tail_.reserve(max_bytes + 1); }
    void take(std::string_view piece);
    std::optional<std::string> line() const;

private:
    std::size_t max_;
    std::string tail_;      // the output after its last line break but a final one
    bool overlong_ = false;  // the line in tail_ ran past max_ and lost its start
};

// The last line of a child's whole output, as LastLine reads it.
std::string last_output_line(std::string_view output);

}  // namespace quorin::ai
