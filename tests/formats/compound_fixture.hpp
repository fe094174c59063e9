// Writes an OLE2 compound file holding one stream, laid out as a test asks: the sector size,
// how many allocation-table sectors (over 109 they are listed in DIFAT sectors), where the
// stream's sectors lie, whether it lives in the mini stream, and the faults a crafted file
// carries (a short sector inside a chain, a chain that loops, a size larger than the file).
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::test {

struct CompoundLayout {
    unsigned shift = 9;             // sectors of 2^shift bytes (9 or 12)
    unsigned header_shift = 0;      // written in the header instead, when not 0
    std::uint32_t fat_sectors = 1;  // at least this many allocation-table sectors
    std::uint32_t data_at = 0;      // the stream's first sector no lower than this
    bool mini = false;              // the stream in the mini stream (it must be under 4096 bytes)
    bool cut_tail = false;          // the file ends where the stream's bytes end
    // With cut_tail: the short last sector comes first in the stream's chain, the full ones after.
    bool short_first = false;
    bool cyclic = false;            // the stream's chain goes back to its first sector instead of ending
    std::uint64_t declared_size = 0;  // the size the directory gives the stream, when not 0
};

namespace cfb_detail {
inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
inline void put16(std::string& b, std::size_t at, unsigned v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char((v >> 8) & 0xFF);
}
}  // namespace cfb_detail

inline std::string compound_file(std::string_view name, std::string_view stream, const CompoundLayout& layout = {}) {
    using namespace cfb_detail;
    constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatMark = 0xFFFFFFFD, kDifatMark = 0xFFFFFFFC;
    const std::size_t ss = std::size_t(1) << layout.shift, per = ss / 4;
    const std::size_t data_count = layout.mini ? 0 : (stream.size() + ss - 1) / ss;
    const std::size_t mini_sectors = layout.mini ? (stream.size() + 63) / 64 : 0;
    const std::size_t mini_bytes = mini_sectors * 64;
    const std::size_t mini_data = (mini_bytes + ss - 1) / ss;

    // Sectors: FAT, DIFAT, directory, mini FAT and mini stream, free ones, then the stream.
    std::size_t fat = layout.fat_sectors, difat = 0, total = 0, data_first = 0;
    for (;;) {
        difat = fat > 109 ? (fat - 109 + per - 2) / (per - 1) : 0;
        std::size_t before = fat + difat + 1 + (layout.mini ? 1 + mini_data : 0);
        data_first = std::max<std::size_t>(before, layout.data_at);
        total = data_first + data_count;
        if (fat * per >= total) break;
        ++fat;
    }
    const std::size_t dir_sector = fat + difat, minifat_sector = dir_sector + 1, mini_first = dir_sector + 2;

    std::vector<std::uint32_t> table(fat * per, kFree);
    for (std::size_t i = 0; i < fat; ++i) table[i] = kFatMark;
    for (std::size_t i = 0; i < difat; ++i) table[fat + i] = kDifatMark;
    table[dir_sector] = kEnd;
    if (layout.mini) {
        table[minifat_sector] = kEnd;
        for (std::size_t i = 0; i < mini_data; ++i) table[mini_first + i] = i + 1 < mini_data ? std::uint32_t(mini_first + i + 1) : kEnd;
    }
    // The stream's chain, in the order its bytes are read.
    std::vector<std::uint32_t> order;
    if (layout.short_first && data_count > 1) {
        order.push_back(std::uint32_t(data_first + data_count - 1));
        for (std::size_t i = 0; i + 1 < data_count; ++i) order.push_back(std::uint32_t(data_first + i));
    } else {
        for (std::size_t i = 0; i < data_count; ++i) order.push_back(std::uint32_t(data_first + i));
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        table[order[i]] = i + 1 < order.size() ? order[i + 1] : (layout.cyclic ? order[0] : kEnd);
    }

    std::string file(ss * (1 + total), '\0');
    auto at = [&](std::size_t sector) { return ss * (1 + sector); };
    static const char kMagic[8] = {'\xD0', '\xCF', '\x11', '\xE0', '\xA1', '\xB1', '\x1A', '\xE1'};
    file.replace(0, 8, kMagic, 8);
    put16(file, 0x18, 0x3E);
    put16(file, 0x1A, layout.shift == 12 ? 4 : 3);
    put16(file, 0x1C, 0xFFFE);
    put16(file, 0x1E, layout.header_shift ? layout.header_shift : layout.shift);
    put16(file, 0x20, 6);
    put32(file, 0x2C, std::uint32_t(fat));
    put32(file, 0x30, std::uint32_t(dir_sector));
    put32(file, 0x38, 4096);
    put32(file, 0x3C, layout.mini ? std::uint32_t(minifat_sector) : kEnd);
    put32(file, 0x40, layout.mini ? 1 : 0);
    put32(file, 0x44, difat ? std::uint32_t(fat) : kEnd);
    put32(file, 0x48, std::uint32_t(difat));
    for (std::size_t i = 0; i < 109; ++i) put32(file, 0x4C + 4 * i, i < fat ? std::uint32_t(i) : kFree);
    // The DIFAT sectors list the FAT sectors after the first 109, each ending with the next one's place.
    for (std::size_t d = 0; d < difat; ++d) {
        for (std::size_t i = 0; i + 1 < per; ++i) {
            std::size_t k = 109 + d * (per - 1) + i;
            put32(file, at(fat + d) + 4 * i, k < fat ? std::uint32_t(k) : kFree);
        }
        put32(file, at(fat + d) + 4 * (per - 1), d + 1 < difat ? std::uint32_t(fat + d + 1) : kEnd);
    }
    for (std::size_t i = 0; i < table.size(); ++i) put32(file, at(0) + 4 * i, table[i]);

    auto entry = [&](std::size_t slot, std::string_view entry_name, unsigned type, std::uint32_t child,
                     std::uint32_t start, std::uint64_t size) {
        const std::size_t e = at(dir_sector) + 128 * slot;
        for (std::size_t i = 0; i < entry_name.size(); ++i) put16(file, e + 2 * i, static_cast<unsigned char>(entry_name[i]));
        put16(file, e + 0x40, unsigned(entry_name.size() + 1) * 2);
        file[e + 0x42] = char(type);
        file[e + 0x43] = 1;
        put32(file, e + 0x44, kFree);
        put32(file, e + 0x48, kFree);
        put32(file, e + 0x4C, child);
        put32(file, e + 0x74, start);
        put32(file, e + 0x78, std::uint32_t(size));
        put32(file, e + 0x7C, std::uint32_t(size >> 32));
    };
    const std::uint64_t size = layout.declared_size ? layout.declared_size : stream.size();
    entry(0, "Root Entry", 5, 1, layout.mini ? std::uint32_t(mini_first) : kEnd, mini_bytes);
    entry(1, name, 2, kFree, layout.mini ? 0 : (order.empty() ? kEnd : order[0]), size);
    if (layout.mini) {
        for (std::size_t i = 0; i < mini_sectors; ++i) put32(file, at(minifat_sector) + 4 * i, i + 1 < mini_sectors ? std::uint32_t(i + 1) : kEnd);
        for (std::size_t i = mini_sectors; i < per; ++i) put32(file, at(minifat_sector) + 4 * i, kFree);
        file.replace(at(mini_first), stream.size(), stream);
        return file;
    }
    // The stream's bytes, sector by sector in chain order: a short first sector holds only
    // what is left over after the full ones.
    std::size_t from = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::size_t take = ss;
        if (layout.short_first && layout.cut_tail && i == 0 && order.size() > 1) take = stream.size() - ss * (order.size() - 1);
        take = std::min(take, stream.size() - from);
        file.replace(at(order[i]), take, stream.substr(from, take));
        from += take;
    }
    if (layout.cut_tail) {
        const std::size_t last_sector_bytes = stream.size() % ss ? stream.size() % ss : ss;
        file.resize(at(data_first + data_count - 1) + last_sector_bytes);
    }
    return file;
}

}  // namespace quorin::test
