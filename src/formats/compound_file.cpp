#include "formats/compound_file.hpp"

#include <algorithm>
#include <cstring>

#include "core/text.hpp"

namespace quorin::formats {

namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr std::uint32_t kFree = 0xFFFFFFFFu;

[[noreturn]] void damaged() { throw FormatError("xls 文件已损坏（复合文件结构）"); }

}  // namespace

std::string_view CompoundFile::sector(std::uint32_t index) const {
    std::uint64_t at = (std::uint64_t(index) + 1) * sector_size_;
    if (at >= bytes_.size()) damaged();
    return bytes_.substr(std::size_t(at), sector_size_);  // the last sector may be short
}

std::vector<std::uint32_t> CompoundFile::chain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                                               std::size_t limit) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t s = start; s != kEndOfChain; s = table[s]) {
        // A chain longer than the table it walks loops.
        if (s >= table.size() || out.size() >= limit || out.size() >= table.size()) damaged();
        out.push_back(s);
    }
    return out;
}

CompoundFile::CompoundFile(std::string_view bytes) : bytes_(bytes) {
    static const unsigned char kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (bytes.size() < 512 || std::memcmp(bytes.data(), kMagic, 8) != 0) damaged();
    unsigned shift = le16(bytes, 0x1E), mini_shift = le16(bytes, 0x20);
    if ((shift != 9 && shift != 12) || mini_shift != 6) damaged();
    sector_size_ = std::size_t(1) << shift;
    mini_size_ = std::size_t(1) << mini_shift;
    const std::uint64_t sectors = bytes.size() / sector_size_ + 1;
    const std::uint32_t fat_count = le32(bytes, 0x2C);
    const std::uint32_t dir_start = le32(bytes, 0x30);
    mini_cutoff_ = le32(bytes, 0x38);
    const std::uint32_t minifat_start = le32(bytes, 0x3C);
    std::uint32_t difat_next = le32(bytes, 0x44);
    if (fat_count > sectors) damaged();

    // The sectors of the allocation table: 109 in the header, the rest in a chain of DIFAT sectors.
    std::vector<std::uint32_t> fat_sectors;
    for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(le32(bytes, 0x4C + 4 * i));
    const std::size_t per = sector_size_ / 4;
    for (std::uint64_t hops = 0; fat_sectors.size() < fat_count; ++hops) {
        if (difat_next == kEndOfChain || difat_next == kFree || hops > sectors) damaged();
        auto s = sector(difat_next);
        if (s.size() < sector_size_) damaged();
        for (std::size_t i = 0; i + 1 < per && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(le32(s, 4 * i));
        difat_next = le32(s, 4 * (per - 1));
    }
    for (auto fs : fat_sectors) {
        auto s = sector(fs);
        if (s.size() < sector_size_) damaged();
        for (std::size_t i = 0; i < per; ++i) fat_.push_back(le32(s, 4 * i));
    }

    // The directory: 128-byte entries in its own chain.
    std::string dir;
    for (auto s : chain(fat_, dir_start, fat_.size())) dir.append(sector(s));
    for (std::size_t at = 0; at + 128 <= dir.size(); at += 128) {
        std::string_view e(dir.data() + at, 128);
        Entry entry;
        entry.type = static_cast<unsigned char>(e[0x42]);
        unsigned name_bytes = le16(e, 0x40);
        if (name_bytes > 64) name_bytes = 64;
        for (unsigned i = 0; i + 1 < name_bytes; i += 2) {
            std::uint16_t u = le16(e, i);
            if (u == 0) break;
            core::append_utf8(entry.name, u);
        }
        entry.start = le32(e, 0x74);
        entry.size = le32(e, 0x78);
        if (shift == 12) entry.size |= std::uint64_t(le32(e, 0x7C)) << 32;
        // Nothing is larger than the file holding it: such a stream is damaged when read.
        entry.oversized = entry.size > bytes.size();
        entries_.push_back(std::move(entry));
    }
    // Small streams live in the mini stream (the root's content), in 64-byte sectors.
    if (!entries_.empty() && entries_[0].type == 5 && minifat_start != kEndOfChain && minifat_start != kFree) {
        std::string table;
        for (auto s : chain(fat_, minifat_start, fat_.size())) table.append(sector(s));
        for (std::size_t i = 0; i + 4 <= table.size(); i += 4) minifat_.push_back(le32(table, i));
        if (entries_[0].oversized) damaged();
        mini_stream_ = read_regular(entries_[0].start, entries_[0].size);
    }
}

// A stream's bytes lie in its sectors in chain order, every sector full but the last: only
// then is byte k of the stream at place k % size of its (k / size)th sector, which is what
// file_offset answers. A short sector can only be the file's last, so it may end a chain
// but never stand inside one.
std::string CompoundFile::read_regular(std::uint32_t start, std::uint64_t size) const {
    std::string out;
    if (size == 0) return out;
    const auto secs = chain(fat_, start, std::size_t(size / sector_size_ + 1));
    for (std::size_t i = 0; i < secs.size() && out.size() < size; ++i) {
        auto s = sector(secs[i]);
        if (s.size() < sector_size_ && out.size() + s.size() < size) damaged();
        out.append(s);
    }
    if (out.size() < size) damaged();
    out.resize(std::size_t(size));
    return out;
}

const CompoundFile::Entry& CompoundFile::stream_entry(std::string_view name) const {
    for (const auto& e : entries_) {
        if (e.type != 2 || e.name != name) continue;
        if (e.oversized) damaged();
        return e;
    }
    throw FormatError("xls 文件中没有工作簿");
}

std::vector<std::string> CompoundFile::stream_names() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) {
        if (e.type == 2) out.push_back(e.name);
    }
    return out;
}

bool CompoundFile::has_stream(std::string_view name) const {
    for (const auto& e : entries_) {
        if (e.type == 2 && e.name == name) return true;
    }
    return false;
}

std::string CompoundFile::read_stream(std::string_view name) const {
    const Entry& e = stream_entry(name);
    if (e.size >= mini_cutoff_) return read_regular(e.start, e.size);
    // A small stream: 64-byte sectors of the mini stream, all full but the last.
    std::string out;
    if (e.size == 0) return out;
    for (auto s : chain(minifat_, e.start, std::size_t(e.size / mini_size_ + 1))) {
        if (out.size() >= e.size) break;
        const std::uint64_t at = std::uint64_t(s) * mini_size_;
        if (at >= mini_stream_.size()) damaged();
        const std::uint64_t have = std::min<std::uint64_t>(mini_size_, mini_stream_.size() - at);
        if (have < mini_size_ && out.size() + have < e.size) damaged();
        out.append(mini_stream_, std::size_t(at), std::size_t(have));
    }
    if (out.size() < e.size) damaged();
    out.resize(std::size_t(e.size));
    return out;
}

std::uint64_t CompoundFile::file_offset(std::string_view name, std::uint64_t offset) const {
    const Entry& e = stream_entry(name);
    if (offset >= e.size) damaged();
    auto in_regular = [&](std::uint32_t start, std::uint64_t at, std::uint64_t size) {
        auto secs = chain(fat_, start, std::size_t(size / sector_size_ + 1));
        if (at / sector_size_ >= secs.size()) damaged();
        const std::uint64_t place = (std::uint64_t(secs[std::size_t(at / sector_size_)]) + 1) * sector_size_ + at % sector_size_;
        if (place >= bytes_.size()) damaged();
        return place;
    };
    if (e.size >= mini_cutoff_) return in_regular(e.start, offset, e.size);
    // A small stream: its place in the mini stream, which lies in the root's sectors.
    auto secs = chain(minifat_, e.start, std::size_t(e.size / mini_size_ + 1));
    if (offset / mini_size_ >= secs.size() || entries_.empty()) damaged();
    const std::uint64_t in_mini = std::uint64_t(secs[std::size_t(offset / mini_size_)]) * mini_size_ + offset % mini_size_;
    if (in_mini >= mini_stream_.size()) damaged();
    return in_regular(entries_[0].start, in_mini, entries_[0].size);
}

}  // namespace quorin::formats
