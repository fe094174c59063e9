// What the AI view shows about the engine: whether the package is there, whether a
// model run can start, why not, and how much the machine can carry.
#pragma once
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace quorin::ai {

// Installed memory in gigabytes, rounded to a whole number; measured on the first call
// and kept (8 when it cannot be measured).
double total_memory_gb();

// "L" from 16 GB, "M" from 8 GB, else "S" (also for a value that is not a number).
std::string memory_tier(double gb);
// Rounded half away from zero and clamped to 64 bits; 0 for a value that is not a number.
std::int64_t memory_whole_gb(double gb);

// Whether `node --version` starts and exits with 0 within a few seconds.
bool node_present();

json ai_status();

}  // namespace quorin::ai
