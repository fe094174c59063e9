// How much memory the machine has, for choosing how heavy a local model may be.
#pragma once
#include <cstdint>
#include <optional>

namespace quorin::platform {

// The installed physical memory in bytes; nothing when the system does not say.
std::optional<std::uint64_t> installed_memory_bytes();

}  // namespace quorin::platform
