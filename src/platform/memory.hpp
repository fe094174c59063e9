// How much memory the machine has, for choosing how heavy a local model may be, and how
// much address space this process holds, on top of which a child's limit is set.
#pragma once
#include <cstdint>
#include <optional>

namespace quorin::platform {

// The installed physical memory in bytes; nothing when the system does not say.
std::optional<std::uint64_t> installed_memory_bytes();

// The address space this process maps now, in bytes; 0 when the system does not say. What
// a program maps at its start differs by build (a window toolkit, a sanitizer's shadow),
// so a memory limit for a copy of it is set on top of this.
std::uint64_t address_space_bytes();

}  // namespace quorin::platform
