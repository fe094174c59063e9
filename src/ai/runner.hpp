// The one road to the local model: `node` runs the inference script on the installed
// package, reads the prompt on standard input and prints one JSON reply line.
#pragma once
#include <cstdint>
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

// The last line of a child's output: lines end at "\n" (a "\r" before it dropped), and a
// final line break starts no further line.
std::string last_output_line(std::string_view output);

}  // namespace quorin::ai
