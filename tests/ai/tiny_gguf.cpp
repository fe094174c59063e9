/*
 * Builds a complete GGUF model in memory, a one-block llama with three special tokens and 256 byte
 * tokens, and writes it out in one go. The tensors are made first, since the header states their
 * number; the header, metadata, tensor table and tensor data are then appended in the order the
 * format requires. All random weights come from one generator, so adding or reordering tensors
 * changes the values drawn after that point.
 */
#include "tiny_gguf.hpp"

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace quorin::ai::test {

namespace {

constexpr std::uint32_t kEmbd = 64, kFf = 128, kHeads = 4, kVocab = 3 + 256, kAlign = 32;

// Type codes for metadata values. Tensor types are numbered separately: F32 is 6 here but 0 in the
// tensor table.
enum ValueType : std::uint32_t { U32 = 4, I32 = 5, F32 = 6, STR = 8, ARR = 9 };

class Writer {
public:
    void u32(std::uint32_t v) { raw(&v, 4); }
    void u64(std::uint64_t v) { raw(&v, 8); }
    void f32(float v) { raw(&v, 4); }
    // A 64-bit length and then the bytes, with no terminator.
    void str(const std::string& s) {
        u64(s.size());
        bytes.append(s);
    }
    // Counts from the start of the whole buffer, so it aligns positions in the file.
    void pad() {
        while (bytes.size() % kAlign) bytes.push_back('\0');
    }
    void raw(const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); }
    std::string bytes;
};

struct Tensor {
    std::string name;
    std::vector<std::uint64_t> dims;  // innermost first
    std::vector<float> data;
};

}  // namespace

void write_tiny_gguf(const std::filesystem::path& path, std::uint32_t seed) {
    std::mt19937 rng(seed);
    // Uniform in [-scale, scale), from the generator's raw output so every library gives the same values.
    auto uniform = [&](float scale) { return (static_cast<float>(rng()) / 4294967296.0f * 2.0f - 1.0f) * scale; };
    auto tensor = [&](std::string name, std::vector<std::uint64_t> dims, float scale) {
        std::uint64_t n = 1;
        for (auto d : dims) n *= d;
        Tensor t{std::move(name), std::move(dims), std::vector<float>(n)};
        // Scale 0 asks for ones and draws nothing from the generator. The norm tensors use it, so
        // they leave normalized values unscaled.
        for (auto& v : t.data) v = scale == 0 ? 1.0f : uniform(scale);
        return t;
    };

    std::vector<Tensor> tensors;
    tensors.push_back(tensor("token_embd.weight", {kEmbd, kVocab}, 1.0f));
    tensors.push_back(tensor("blk.0.attn_norm.weight", {kEmbd}, 0));
    for (const char* w : {"attn_q", "attn_k", "attn_v", "attn_output"})
        tensors.push_back(tensor(std::string("blk.0.") + w + ".weight", {kEmbd, kEmbd}, 0.2f));
    tensors.push_back(tensor("blk.0.ffn_norm.weight", {kEmbd}, 0));
    tensors.push_back(tensor("blk.0.ffn_gate.weight", {kEmbd, kFf}, 0.2f));
    tensors.push_back(tensor("blk.0.ffn_up.weight", {kEmbd, kFf}, 0.2f));
    tensors.push_back(tensor("blk.0.ffn_down.weight", {kFf, kEmbd}, 0.2f));
    tensors.push_back(tensor("output_norm.weight", {kEmbd}, 0));
    Tensor output = tensor("output.weight", {kEmbd, kVocab}, 3.0f);
    // Byte b is token 3 + b, so the letters a to z are tokens 100 to 125. Every other token's row
    // is zeroed and scores exactly 0, so whenever some letter scores above 0, the most likely
    // token is a letter.
    for (std::uint32_t tok = 0; tok < kVocab; ++tok) {
        const bool letter = tok >= 3 + 'a' && tok <= 3 + 'z';
        if (!letter)
            for (std::uint32_t i = 0; i < kEmbd; ++i) output.data[tok * kEmbd + i] = 0.0f;
    }
    tensors.push_back(std::move(output));

    Writer w;
    w.raw("GGUF", 4);
    w.u32(3);
    w.u64(tensors.size());
    // Must equal the number of pairs written below, including those not written through the
    // helpers. A reader takes this many and then expects the tensor table, so a wrong count makes
    // it misread the rest.
    const std::uint64_t kv_count = 19;
    w.u64(kv_count);
    auto kv_str = [&](const char* k, const std::string& v) { w.str(k); w.u32(STR); w.str(v); };
    auto kv_u32 = [&](const char* k, std::uint32_t v) { w.str(k); w.u32(U32); w.u32(v); };
    kv_str("general.architecture", "llama");
    kv_str("general.name", "quorin-tiny-test");
    kv_u32("general.file_type", 0);
    kv_u32("general.alignment", kAlign);
    kv_u32("llama.context_length", 4096);
    kv_u32("llama.embedding_length", kEmbd);
    kv_u32("llama.block_count", 1);
    kv_u32("llama.feed_forward_length", kFf);
    kv_u32("llama.attention.head_count", kHeads);
    kv_u32("llama.attention.head_count_kv", kHeads);
    w.str("llama.attention.layer_norm_rms_epsilon");
    w.u32(F32);
    w.f32(1e-5f);
    kv_u32("llama.rope.dimension_count", kEmbd / kHeads);
    kv_str("tokenizer.ggml.model", "llama");
    w.str("tokenizer.ggml.tokens");
    w.u32(ARR);
    w.u32(STR);
    w.u64(kVocab);
    w.str("<unk>");
    w.str("<s>");
    w.str("</s>");
    // The order matters: these names follow the three special tokens, which puts byte b at index 3
    // + b, as the output weights assume.
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        w.str(name);
    }
    w.str("tokenizer.ggml.scores");
    w.u32(ARR);
    w.u32(F32);
    w.u64(kVocab);
    for (std::uint32_t i = 0; i < kVocab; ++i) w.f32(0.0f);
    w.str("tokenizer.ggml.token_type");
    w.u32(ARR);
    w.u32(I32);
    w.u64(kVocab);
    // 2 unknown, 3 control, 6 byte
    w.u32(2);
    w.u32(3);
    w.u32(3);
    for (int b = 0; b < 256; ++b) w.u32(6);
    kv_u32("tokenizer.ggml.unknown_token_id", 0);
    kv_u32("tokenizer.ggml.bos_token_id", 1);
    kv_u32("tokenizer.ggml.eos_token_id", 2);

    // Offsets count from the start of the data section, not of the file, and are rounded up to the
    // alignment: 33 would become 64. The first tensor takes 64 * 259 * 4 = 66304 bytes, already a
    // multiple of 32, so the second starts there.
    std::uint64_t offset = 0;
    for (const auto& t : tensors) {
        w.str(t.name);
        w.u32(static_cast<std::uint32_t>(t.dims.size()));
        for (auto d : t.dims) w.u64(d);
        w.u32(0);  // F32
        w.u64(offset);
        offset += t.data.size() * sizeof(float);
        offset = (offset + kAlign - 1) / kAlign * kAlign;
    }
    w.pad();
    // Must keep the order and padding used for the offsets above, or the table would point at the
    // wrong data.
    for (const auto& t : tensors) {
        w.raw(t.data.data(), t.data.size() * sizeof(float));
        w.pad();
    }
    std::ofstream(path, std::ios::binary).write(w.bytes.data(), static_cast<std::streamsize>(w.bytes.size()));
}

}  // namespace quorin::ai::test
