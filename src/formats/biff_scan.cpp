#include "formats/biff_scan.hpp"

#include <cstring>
#include <map>
#include <unordered_map>

#include "core/text.hpp"
#include "formats/compound_file.hpp"
#include "formats/number_format.hpp"

namespace quorin::formats {

namespace {

// Appends up to `chars` characters of BIFF8 text from `s` (8-bit Latin-1 or UTF-16LE);
// answers how many it took. `high` carries a lone lead surrogate across a record boundary.
std::size_t take_chars(std::string_view s, bool wide, std::size_t chars, std::string& out, std::uint16_t& high) {
    std::size_t n = 0;
    if (!wide) {
        for (; n < chars && n < s.size(); ++n) core::append_utf8(out, static_cast<unsigned char>(s[n]));
        return n;
    }
    for (; n < chars && 2 * n + 1 < s.size(); ++n) {
        std::uint16_t u = le16(s, 2 * n);
        if (high) {
            if (u >= 0xDC00 && u <= 0xDFFF) {
                core::append_utf8(out, 0x10000 + ((std::uint32_t(high) - 0xD800) << 10) + (u - 0xDC00));
                high = 0;
                continue;
            }
            core::append_utf8(out, 0xFFFD);
            high = 0;
        }
        if (u >= 0xD800 && u <= 0xDBFF) high = u;
        else if (u >= 0xDC00 && u <= 0xDFFF) core::append_utf8(out, 0xFFFD);
        else core::append_utf8(out, u);
    }
    return n;
}

std::string error_text(unsigned code) {
    switch (code) {
        case 0x00: return "#NULL!";
        case 0x07: return "#DIV/0!";
        case 0x0F: return "#VALUE!";
        case 0x17: return "#REF!";
        case 0x1D: return "#NAME?";
        case 0x24: return "#NUM!";
        case 0x2A: return "#N/A";
        default: return "#N/A";
    }
}

struct Record {
    unsigned type;
    std::string_view body;
};

// The records of a stream from `at`; stops at the stream's end or a record that runs past it.
class RecordWalk {
public:
    RecordWalk(std::string_view stream, std::size_t at) : s_(stream), at_(at) {}
    bool next(Record& r) {
        if (at_ + 4 > s_.size()) return false;
        unsigned type = le16(s_, at_), len = le16(s_, at_ + 2);
        if (at_ + 4 + len > s_.size()) return false;
        r = {type, s_.substr(at_ + 4, len)};
        at_ += 4 + len;
        return true;
    }
    bool peek(Record& r) const {
        RecordWalk copy = *this;
        return copy.next(r);
    }
    std::size_t at() const { return at_; }

private:
    std::string_view s_;
    std::size_t at_;
};

// The number formats of the workbook globals, to tell a date-formatted cell by its XF.
struct Formats {
    std::map<unsigned, bool> date_codes;  // custom number formats, by id
    std::vector<unsigned> xf_formats;
    bool is_date_xf(unsigned xf) const {
        if (xf >= xf_formats.size()) return false;
        unsigned fmt = xf_formats[xf];
        auto it = date_codes.find(fmt);
        return it != date_codes.end() ? it->second : is_builtin_date_format(int(fmt));
    }
};

// The globals, from the record after the workbook's BOF to its EOF: the code page, the
// sheet entries (name and the offset of their BOF) and the number formats.
void read_globals(RecordWalk& walk, std::string_view stream, const CompoundFile& cf, std::string_view stream_name,
                  BiffScan& scan, std::vector<std::uint32_t>& offsets, Formats& formats) {
    Record r;
    while (walk.next(r) && r.type != 0x000A) {
        if (r.type == 0x002F) {
            scan.encrypted = true;
            return;
        }
        if (r.type == 0x0042 && r.body.size() >= 2) {  // CODEPAGE
            scan.code_page = le16(r.body, 0);
            const std::uint64_t at = std::uint64_t(r.body.data() - stream.data());
            scan.code_page_at[0] = cf.file_offset(stream_name, at);
            scan.code_page_at[1] = cf.file_offset(stream_name, at + 1);
        } else if (r.type == 0x0085 && r.body.size() >= 8) {  // BOUNDSHEET
            if (static_cast<unsigned char>(r.body[5]) != 0) continue;  // a chart or macro sheet
            std::size_t chars = static_cast<unsigned char>(r.body[6]);
            std::string name;
            std::uint16_t high = 0;
            take_chars(r.body.substr(8), r.body[7] & 1, chars, name, high);
            scan.sheets.push_back({std::move(name), 0});
            offsets.push_back(le32(r.body, 0));
        } else if (r.type == 0x041E && r.body.size() >= 5) {  // FORMAT
            std::string code;
            std::uint16_t high = 0;
            take_chars(r.body.substr(5), r.body[4] & 1, le16(r.body, 2), code, high);
            formats.date_codes[le16(r.body, 0)] = is_date_format_code(code);
        } else if (r.type == 0x00E0 && r.body.size() >= 4) {  // XF
            formats.xf_formats.push_back(le16(r.body, 2));
        }
    }
}

// A FORMULA record's result: a number, or a truth value, an error or the mark that its text
// follows in the next STRING record (then nullopt with `text_follows`).
std::optional<FormulaResult> formula_result(std::string_view body, const Formats& formats, bool& text_follows) {
    FormulaResult f;
    f.row = le16(body, 0);
    f.col = le16(body, 2);
    std::string_view v = body.substr(6, 8);
    text_follows = false;
    if (le16(v, 6) != 0xFFFF) {
        std::memcpy(&f.number, v.data(), 8);
        f.date = formats.is_date_xf(le16(body, 4));
        return f;
    }
    switch (static_cast<unsigned char>(v[0])) {
        case 0: text_follows = true; return f;
        case 1:
            f.kind = 'B';
            f.number = v[2] ? 1 : 0;
            return f;
        case 2:
            f.kind = 'R';
            f.text = error_text(static_cast<unsigned char>(v[2]));
            return f;
        default: return std::nullopt;  // an empty text: the cell shows nothing
    }
}

// One sheet's formula cells, from its BOF at `offset` to the EOF that closes it. A record
// another walk has already looked at belongs to that sheet: the walk stops there, so
// however the entries overlap, the stream's records are looked at once in all.
std::vector<FormulaResult> walk_sheet(std::string_view stream, std::size_t offset, const Formats& formats,
                                      std::vector<bool>& seen) {
    std::vector<FormulaResult> cells;
    RecordWalk sheet(stream, offset);
    auto unseen = [&](std::size_t at) {
        if (at >= seen.size() || seen[at]) return false;
        seen[at] = true;
        return true;
    };
    Record r;
    if (!unseen(sheet.at()) || !sheet.next(r) || r.type != 0x0809) return cells;
    int depth = 1;
    std::optional<FormulaResult> pending;  // a formula whose text is in the STRING record after it
    while (depth > 0 && unseen(sheet.at()) && sheet.next(r)) {
        if (r.type == 0x0809) ++depth;
        else if (r.type == 0x000A) --depth;
        if (depth != 1) continue;
        if (r.type == 0x0006 && r.body.size() >= 20) {
            bool text_follows = false;
            pending.reset();
            auto f = formula_result(r.body, formats, text_follows);
            if (text_follows) pending = std::move(f);
            else if (f) cells.push_back(std::move(*f));
        } else if (r.type == 0x0207 && pending && r.body.size() >= 3) {  // STRING
            std::size_t chars = le16(r.body, 0);
            std::uint16_t high = 0;
            std::size_t got = take_chars(r.body.substr(3), r.body[2] & 1, chars, pending->text, high);
            // A long text goes on in CONTINUE records, each opening with its own width flag.
            Record c;
            while (got < chars && sheet.peek(c) && c.type == 0x003C && !c.body.empty() && unseen(sheet.at())) {
                sheet.next(c);
                got += take_chars(c.body.substr(1), c.body[0] & 1, chars - got, pending->text, high);
            }
            pending->kind = 'T';
            if (!pending->text.empty()) cells.push_back(std::move(*pending));
            pending.reset();
        } else if (r.type != 0x04BC && r.type != 0x0221 && r.type != 0x0236) {
            // Only a shared-formula, array or table record may stand between a formula and its text.
            pending.reset();
        }
    }
    return cells;
}

}  // namespace

BiffScan scan_biff(std::string_view file_bytes) {
    BiffScan scan;
    CompoundFile cf(file_bytes);
    // Office keeps a password-protected .xlsx as an encrypted package inside this container.
    if (cf.has_stream("EncryptionInfo") || cf.has_stream("EncryptedPackage")) {
        scan.encrypted = true;
        return scan;
    }
    const char* stream_name = "Workbook";
    if (!cf.has_stream(stream_name) && !cf.has_stream(stream_name = "Book")) return scan;
    const std::string stream = cf.read_stream(stream_name);

    RecordWalk walk(stream, 0);
    Record r;
    if (!walk.next(r) || r.type != 0x0809 || r.body.size() < 4 || le16(r.body, 0) != 0x0600) return scan;
    scan.biff8 = true;
    std::vector<std::uint32_t> offsets;
    Formats formats;
    read_globals(walk, stream, cf, stream_name, scan, offsets, formats);
    if (scan.encrypted) {
        scan.sheets.clear();
        return scan;
    }
    // Each distinct offset is walked once; the entries naming it share its results.
    std::unordered_map<std::uint32_t, std::size_t> walked;
    std::vector<bool> seen(stream.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        auto [it, fresh] = walked.emplace(offsets[i], scan.formulas.size());
        if (fresh) scan.formulas.push_back(walk_sheet(stream, offsets[i], formats, seen));
        scan.sheets[i].results = it->second;
    }
    return scan;
}

}  // namespace quorin::formats
