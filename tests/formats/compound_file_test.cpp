#include "formats/compound_file.hpp"

#include <gtest/gtest.h>

#include "formats/compound_fixture.hpp"

namespace quorin::formats {
namespace {

// Bytes that differ from place to place, so a byte read from the wrong place shows.
std::string varied(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x & 0xFF);
    }
    return s;
}

// Every byte of the stream is read whole, and each place file_offset names holds that very
// byte (the reader patches the file there).
TEST(CompoundFile, ReadsStreamsAndNamesTheirBytesExactly) {
    struct Case {
        const char* what;
        std::size_t size;
        test::CompoundLayout layout;
    } cases[] = {
        {"regular sectors", 5000, {}},
        {"exactly the mini-stream cutoff: regular sectors", 4096, {}},
        {"one byte under the cutoff: the mini stream", 4095, {.mini = true}},
        {"a small stream in the mini stream", 1000, {.mini = true}},
        {"4096-byte sectors", 9000, {.shift = 12}},
        {"a short last sector ends the chain", 5000, {.cut_tail = true}},
        // Over 109 allocation-table sectors, two DIFAT sectors list the rest; the stream
        // lies where only the FAT sectors the second one lists describe it.
        {"a DIFAT chain", 6000, {.fat_sectors = 240, .data_at = 236 * 128 + 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stream = varied(c.size);
        const std::string file = test::compound_file("Workbook", stream, c.layout);
        CompoundFile cf(file);
        ASSERT_TRUE(cf.has_stream("Workbook"));
        EXPECT_EQ(cf.stream_names(), std::vector<std::string>{"Workbook"});
        ASSERT_EQ(cf.read_stream("Workbook"), stream);
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < stream.size(); ++k) {
            const auto at = cf.file_offset("Workbook", k);
            if (at >= file.size() || file[at] != stream[k]) ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_THROW(cf.file_offset("Workbook", stream.size()), FormatError);
    }
}

TEST(CompoundFile, DamagedContainersAreRefusedAsDamaged) {
    const std::string stream = varied(5000);
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"a chain that loops", test::compound_file("Workbook", stream, {.cyclic = true})},
        {"a short sector inside the chain", test::compound_file("Workbook", stream, {.cut_tail = true, .short_first = true})},
        {"a stream larger than the file", test::compound_file("Workbook", stream, {.declared_size = 1u << 20})},
        {"a stream longer than its chain", test::compound_file("Workbook", stream, {.declared_size = 5000 + 512})},
        {"sector shift 7", test::compound_file("Workbook", stream, {.header_shift = 7})},
        {"sector shift 8", test::compound_file("Workbook", stream, {.header_shift = 8})},
        {"sector shift 10", test::compound_file("Workbook", stream, {.header_shift = 10})},
        {"sector shift 16", test::compound_file("Workbook", stream, {.header_shift = 16})},
        {"sector shift 20", test::compound_file("Workbook", stream, {.header_shift = 20})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            CompoundFile cf(c.file);
            std::string read = cf.read_stream("Workbook");
            ADD_FAILURE() << "read " << read.size() << " bytes";
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), "xls 文件已损坏（复合文件结构）");
        }
    }
}

}  // namespace
}  // namespace quorin::formats
