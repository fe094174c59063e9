// Writes a small legacy .xls workbook (BIFF8 inside an OLE2 compound file) for tests:
// two worksheets, shared strings, an RK integer, a plain number, a date-formatted
// number and a boolean. Hand-built so no outside writer is needed.
#pragma once
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorin::test {

namespace xls_detail {

using Bytes = std::vector<unsigned char>;

inline void u8(Bytes& b, unsigned v) { b.push_back(static_cast<unsigned char>(v)); }
inline void u16(Bytes& b, unsigned v) { u8(b, v & 0xFF); u8(b, (v >> 8) & 0xFF); }
inline void u32(Bytes& b, std::uint32_t v) { u16(b, v & 0xFFFF); u16(b, v >> 16); }
inline void f64(Bytes& b, double v) {
    unsigned char raw[8];
    std::memcpy(raw, &v, 8);
    b.insert(b.end(), raw, raw + 8);
}
inline void record(Bytes& out, unsigned type, const Bytes& body) {
    u16(out, type);
    u16(out, static_cast<unsigned>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}
// UTF-16LE code units of a UTF-8 text (BMP only, enough for fixtures).
inline std::vector<std::uint16_t> utf16(const std::string& s) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp;
        if (c < 0x80) { cp = c; i += 1; }
        else if (c < 0xE0) { cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); i += 2; }
        else { cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F); i += 3; }
        out.push_back(static_cast<std::uint16_t>(cp));
    }
    return out;
}
inline void unicode_string(Bytes& b, const std::string& s, bool short_count) {
    auto units = utf16(s);
    if (short_count) u8(b, static_cast<unsigned>(units.size()));
    else u16(b, static_cast<unsigned>(units.size()));
    u8(b, 1);  // high bytes present: UTF-16LE
    for (auto u : units) u16(b, u);
}
inline Bytes bof(unsigned kind) {
    Bytes b;
    u16(b, 0x0600);
    u16(b, kind);
    u16(b, 0x0DBB);
    u16(b, 0x07CC);
    u32(b, 0);
    u32(b, 6);
    return b;
}
inline Bytes cell_head(unsigned row, unsigned col, unsigned xf) {
    Bytes b;
    u16(b, row);
    u16(b, col);
    u16(b, xf);
    return b;
}

}  // namespace xls_detail

// Sheet "客户" holds, from B2: 名称 | 数量 / 牛奶 | 7 / 2024-01-01 (date format) | 12.5 /
// TRUE | (nothing). Sheet "第二" holds 250 numbers in column A (1..250).
// With `password`, the workbook globals carry a FILEPASS record, as a workbook saved under
// a password does (its records are then encrypted; here only the mark matters).
inline void write_xls(const std::filesystem::path& path, bool password = false) {
    using namespace xls_detail;
    const std::vector<std::string> sst = {"名称", "数量", "牛奶"};
    const std::vector<std::string> names = {"客户", "第二"};

    auto sheet1 = [&] {
        Bytes s;
        record(s, 0x0809, bof(0x0010));
        Bytes dim;
        u32(dim, 0); u32(dim, 5); u16(dim, 0); u16(dim, 3); u16(dim, 0);
        record(s, 0x0200, dim);
        auto labelsst = [&](unsigned r, unsigned c, std::uint32_t i) { Bytes b = cell_head(r, c, 0); u32(b, i); record(s, 0x00FD, b); };
        auto number = [&](unsigned r, unsigned c, unsigned xf, double v) { Bytes b = cell_head(r, c, xf); f64(b, v); record(s, 0x0203, b); };
        labelsst(1, 1, 0);
        labelsst(1, 2, 1);
        labelsst(2, 1, 2);
        { Bytes b = cell_head(2, 2, 0); u32(b, (7u << 2) | 0x2u); record(s, 0x027E, b); }  // RK integer 7
        number(3, 1, 1, 45292);
        number(3, 2, 0, 12.5);
        { Bytes b = cell_head(4, 1, 0); u8(b, 1); u8(b, 0); record(s, 0x0205, b); }  // boolean TRUE
        record(s, 0x000A, {});
        return s;
    };
    auto sheet2 = [&] {
        Bytes s;
        record(s, 0x0809, bof(0x0010));
        Bytes dim;
        u32(dim, 0); u32(dim, 250); u16(dim, 0); u16(dim, 1); u16(dim, 0);
        record(s, 0x0200, dim);
        for (unsigned r = 0; r < 250; ++r) {
            Bytes b = cell_head(r, 0, 0);
            f64(b, r + 1);
            record(s, 0x0203, b);
        }
        record(s, 0x000A, {});
        return s;
    };

    auto globals = [&](std::uint32_t first_sheet_at, std::uint32_t second_sheet_at) {
        Bytes g;
        record(g, 0x0809, bof(0x0005));
        if (password) {
            Bytes b;
            u16(b, 1);  // RC4
            b.resize(54, 0x5A);
            record(g, 0x002F, b);
        }
        { Bytes b; u16(b, 1200); record(g, 0x0042, b); }  // CODEPAGE: UTF-16
        { Bytes b; u16(b, 0); record(g, 0x0022, b); }     // DATEMODE: 1900
        for (unsigned fmt : {0u, 14u}) {  // XF 0: General, XF 1: built-in date
            Bytes b;
            u16(b, 0);
            u16(b, fmt);
            u16(b, 0x0001);
            b.resize(20, 0);
            record(g, 0x00E0, b);
        }
        std::uint32_t at[2] = {first_sheet_at, second_sheet_at};
        for (int i = 0; i < 2; ++i) {
            Bytes b;
            u32(b, at[i]);
            u8(b, 0);
            u8(b, 0);
            unicode_string(b, names[i], true);
            record(g, 0x0085, b);
        }
        Bytes t;
        u32(t, static_cast<std::uint32_t>(sst.size()));
        u32(t, static_cast<std::uint32_t>(sst.size()));
        for (const auto& s : sst) unicode_string(t, s, false);
        record(g, 0x00FC, t);
        record(g, 0x000A, {});
        return g;
    };
    Bytes s1 = sheet1(), s2 = sheet2();
    std::uint32_t glen = static_cast<std::uint32_t>(globals(0, 0).size());
    Bytes stream = globals(glen, glen + static_cast<std::uint32_t>(s1.size()));
    stream.insert(stream.end(), s1.begin(), s1.end());
    stream.insert(stream.end(), s2.begin(), s2.end());
    // The stream must reach the 4096-byte mini-stream cutoff so it lives in regular sectors.
    if (stream.size() < 4096) throw std::runtime_error("xls fixture stream too short");

    // Compound file: sector 0 FAT, sector 1 directory, sectors 2.. the Workbook stream.
    const std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFat = 0xFFFFFFFD;
    std::size_t data_sectors = (stream.size() + 511) / 512;
    Bytes file;
    const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    file.insert(file.end(), sig, sig + 8);
    file.resize(24, 0);
    u16(file, 0x003E); u16(file, 0x0003); u16(file, 0xFFFE); u16(file, 9); u16(file, 6);
    file.resize(40, 0);
    u32(file, 0); u32(file, 1); u32(file, 1); u32(file, 0); u32(file, 0x1000);
    u32(file, kEnd); u32(file, 0); u32(file, kEnd); u32(file, 0);
    u32(file, 0);  // DIFAT[0]: the FAT is sector 0
    for (int i = 1; i < 109; ++i) u32(file, kFree);

    Bytes fat;
    u32(fat, kFat);
    u32(fat, kEnd);
    for (std::size_t i = 0; i < data_sectors; ++i) u32(fat, i + 1 == data_sectors ? kEnd : std::uint32_t(3 + i));
    while (fat.size() < 512) u32(fat, kFree);
    file.insert(file.end(), fat.begin(), fat.end());

    auto dir_entry = [&](Bytes& d, const std::string& name, unsigned type, std::uint32_t child, std::uint32_t start,
                         std::uint32_t size) {
        Bytes e;
        auto units = utf16(name);
        for (auto u : units) u16(e, u);
        e.resize(64, 0);
        u16(e, name.empty() ? 0 : static_cast<unsigned>((units.size() + 1) * 2));
        u8(e, type);
        u8(e, 1);
        u32(e, kFree); u32(e, kFree); u32(e, child);
        e.resize(116, 0);
        u32(e, start);
        u32(e, size);
        u32(e, 0);
        d.insert(d.end(), e.begin(), e.end());
    };
    Bytes dir;
    dir_entry(dir, "Root Entry", 5, 1, kEnd, 0);
    dir_entry(dir, "Workbook", 2, kFree, 2, static_cast<std::uint32_t>(stream.size()));
    dir_entry(dir, "", 0, kFree, 0, 0);
    dir_entry(dir, "", 0, kFree, 0, 0);
    file.insert(file.end(), dir.begin(), dir.end());

    stream.resize(data_sectors * 512, 0);
    file.insert(file.end(), stream.begin(), stream.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}


// A BIFF8 workbook stream for crafted cases: the globals (code page, XF 0 General and XF 1 a
// built-in date format, one BOUNDSHEET per entry naming the offset it gives, or the offset
// of the sheet of its index), then each sheet's records between its BOF and EOF.
struct BiffSheetEntry {
    std::string name;
    std::size_t sheet = 0;                     // which of `sheets` it names
    std::optional<std::uint32_t> offset;       // or this offset in the stream
};
inline std::string biff_stream(const std::vector<xls_detail::Bytes>& sheets, const std::vector<BiffSheetEntry>& entries,
                               unsigned code_page = 1200) {
    using namespace xls_detail;
    auto globals = [&](const std::vector<std::uint32_t>& at) {
        Bytes g;
        record(g, 0x0809, bof(0x0005));
        { Bytes b; u16(b, code_page); record(g, 0x0042, b); }
        { Bytes b; u16(b, 0); record(g, 0x0022, b); }
        for (unsigned fmt : {0u, 14u}) {
            Bytes b;
            u16(b, 0);
            u16(b, fmt);
            u16(b, 0x0001);
            b.resize(20, 0);
            record(g, 0x00E0, b);
        }
        for (const auto& e : entries) {
            Bytes b;
            u32(b, e.offset ? *e.offset : at[e.sheet]);
            u8(b, 0);
            u8(b, 0);
            unicode_string(b, e.name, true);
            record(g, 0x0085, b);
        }
        record(g, 0x000A, {});
        return g;
    };
    std::vector<std::uint32_t> at(sheets.size(), 0);
    std::uint32_t next = std::uint32_t(globals(at).size());
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        at[i] = next;
        next += std::uint32_t(sheets[i].size()) + 24;  // BOF (20 bytes) and EOF (4) around the records
    }
    Bytes out = globals(at);
    for (const auto& body : sheets) {
        record(out, 0x0809, bof(0x0010));
        out.insert(out.end(), body.begin(), body.end());
        record(out, 0x000A, {});
    }
    return std::string(out.begin(), out.end());
}

// A sheet's DIMENSIONS record for rows [0, rows) and columns [0, cols).
inline xls_detail::Bytes biff_dimensions(std::uint32_t rows, unsigned cols) {
    using namespace xls_detail;
    Bytes b, dim;
    u32(dim, 0); u32(dim, rows); u16(dim, 0); u16(dim, cols); u16(dim, 0);
    record(b, 0x0200, dim);
    return b;
}

// A FORMULA record whose stored result is `result` (8 bytes as Excel keeps them) and whose
// formula is empty.
inline xls_detail::Bytes biff_formula(unsigned row, unsigned col, unsigned xf, const xls_detail::Bytes& result) {
    using namespace xls_detail;
    Bytes b = cell_head(row, col, xf), out;
    b.insert(b.end(), result.begin(), result.end());
    u16(b, 0);  // flags
    u32(b, 0);  // chn
    u16(b, 0);  // no formula tokens
    record(out, 0x0006, b);
    return out;
}
inline xls_detail::Bytes biff_number_result(double v) {
    xls_detail::Bytes b;
    xls_detail::f64(b, v);
    return b;
}
// A result that is not a number: 0 text (in the STRING record after), 1 truth value, 2 error.
inline xls_detail::Bytes biff_special_result(unsigned kind, unsigned value) {
    return {static_cast<unsigned char>(kind), 0, static_cast<unsigned char>(value), 0, 0, 0, 0xFF, 0xFF};
}

}  // namespace quorin::test
