// A tiny llama-architecture model file for tests of the real inference library: F32
// weights from a seeded generator, embedding 64, one block, a vocabulary of the 256 byte
// tokens plus <unk>, <s> and </s>, no chat template. About 300 KB.
#pragma once
#include <cstdint>
#include <filesystem>

namespace quorin::ai::test {

// Writes the model to `path`; the same seed gives the same bytes. Its answers are made of
// lower-case ASCII letters only: the output weights of every other token are zero.
void write_tiny_gguf(const std::filesystem::path& path, std::uint32_t seed);

}  // namespace quorin::ai::test
