/*
 * Cuts HTML into tables, rows and cell texts by plain text scanning, then turns the rows under the
 * best-scoring header row into JSON objects. parse_report_rows drives the flow: html_tables,
 * table_rows and row_cells each narrow the text, header_score picks one header row across the
 * tables, and the rows after it are read column by column, numeric ones through read_number.
 * Markup is removed and references are decoded in cell_text, so scoring, column lookup and row
 * skipping compare cleaned text. The one state kept between calls is the cache of compiled
 * patterns, guarded by its own mutex.
 */
#include "crawler/table.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/text.hpp"
#include "crawler/regex.hpp"

namespace quorin::crawler {

namespace {

const Regex& re(const char* pattern) {
    // The fixed patterns of the parser; they always compile.
    static std::map<std::string, Regex> cache;
    // The lock covers lookup and insertion only. The returned reference stays good after it is
    // released because map nodes do not move and no entry is ever erased.
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    auto it = cache.find(pattern);
    if (it == cache.end()) it = cache.emplace(pattern, *Regex::compile(pattern)).first;
    return it->second;
}

// A numeric character reference body after "#" (decimal) or "#x" (hex): an optional
// "+", then one or more digits, naming a Unicode scalar value within 32 bits.
std::optional<char32_t> numeric_reference(std::string_view digits, int base) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * std::uint64_t(base) + std::uint64_t(d);
        // Checked after every digit: v is at most 32 bits wide before the multiplication, so the
        // 64-bit product cannot wrap however many digits follow.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    // Surrogates and values above the Unicode range have no UTF-8 form, so the reference counts as
    // unreadable and stays in the text as written.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(v);
}

// Takes what stands between "&" and ";". Names match in lower case only, while the hex mark may be
// "x" or "X": "#x41" and "#65" both give "A". An unknown name gives nullopt, and the caller then
// copies the "&" literally.
std::optional<std::string> reference_text(std::string_view name) {
    if (name == "lt") return "<";
    if (name == "gt") return ">";
    if (name == "quot") return "\"";
    if (name == "apos") return "'";
    if (name == "nbsp") return " ";
    if (name == "amp") return "&";
    std::optional<char32_t> c;
    if (name.size() >= 2 && name[0] == '#' && (name[1] == 'x' || name[1] == 'X')) c = numeric_reference(name.substr(2), 16);
    else if (!name.empty() && name[0] == '#') c = numeric_reference(name.substr(1), 10);
    if (!c) return std::nullopt;
    std::string out;
    core::append_utf8(out, *c);
    return out;
}

// One pass: the text a reference may span ends at the next ";", found once for every "&"
// before it, and a reference's own parse stops at the next "&" (no name holds one), so a
// page of unterminated "&" costs no more than its length.
std::string decode_references(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t semi = 0;  // the first ";" at or after the current "&", or npos
    bool semi_known = false;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '&') {
            // Search again only once the known ";" lies behind. In "a & b &lt;" the first "&"
            // finds the ";" at 9 and fails as a reference; the second, at 6, reuses that position
            // and yields "<". A result of npos is final, since no later "&" can have a ";" either.
            if (!semi_known || (semi != std::string_view::npos && semi <= i)) {
                semi = s.find(';', i + 1);
                semi_known = true;
            }
            if (semi != std::string_view::npos) {
                if (auto r = reference_text(s.substr(i + 1, semi - i - 1))) {
                    out += *r;
                    // Decoded text is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
                    i = semi + 1;
                    continue;
                }
            }
        }
        out += s[i];
        ++i;
    }
    return out;
}

// ASCII case-insensitive search for `needle` (lower case, starting with "<") in `hay` from
// `from`; each candidate is a "<" found by the library's own search.
size_t find_ci(std::string_view hay, std::string_view needle, size_t from) {
    while ((from = hay.find('<', from)) != std::string_view::npos) {
        // Every later "<" leaves even less room, so the search can end here.
        if (hay.size() - from < needle.size()) return std::string_view::npos;
        size_t k = 1;
        while (k < needle.size()) {
            if (core::ascii_lower(hay[from + k]) != needle[k]) break;
            ++k;
        }
        if (k == needle.size()) return from;
        ++from;
    }
    return std::string_view::npos;
}

// The remembered header comes from the caller, so both lists are trimmed before header_score
// compares them; blanks at the ends then do not count as a difference.
std::vector<std::string> trimmed(const std::vector<std::string>& v) {
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& s : v) out.push_back(core::trim_ws_copy(s));
    return out;
}

}  // namespace

// The scanners below match what the patterns "<[^>]+>", "(?is)<t[dh][^>]*>(.*?)</t[dh]>",
// "(?is)<table[^>]*>.*?</table>" and "(?is)<tr.*?</tr>" match, in one pass each: once an
// opening has no ">" or no closing after it, no later opening has one either, so the scan
// stops there instead of trying every later opening against the rest of the page.

std::string cell_text(std::string_view cell_html) {
    std::string s;
    s.reserve(cell_html.size());
    size_t i = 0;
    while (i < cell_html.size()) {
        size_t lt = cell_html.find('<', i);
        if (lt == std::string_view::npos) break;
        size_t gt = cell_html.find('>', lt + 1);
        if (gt == std::string_view::npos) break;
        if (gt == lt + 1) {  // "<>" is no tag
            s.append(cell_html.substr(i, gt - i));
            // Resume at the ">" itself, which is copied as text with whatever follows.
            i = gt;
            continue;
        }
        s.append(cell_html.substr(i, lt - i));
        // The blank keeps words apart that only a tag separated: "a<br>b" reads "a b".
        s += ' ';
        i = gt + 1;
    }
    s.append(cell_html.substr(std::min(i, cell_html.size())));
    s = re("\\s+").replace_all(s, " ");
    // Decoding comes after tag removal, so an escaped "&lt;b&gt;" survives as the visible text
    // "<b>" instead of being dropped as a tag.
    return core::clean_name(decode_references(s));
}

std::vector<std::string> row_cells(std::string_view row_html) {
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
        size_t open = at;
        while ((open = find_ci(row_html, "<t", open)) != std::string_view::npos) {
            char c = open + 2 < row_html.size() ? row_html[open + 2] : '\0';
            if (c == 'd' || c == 'D' || c == 'h' || c == 'H') break;
            ++open;
        }
        if (open == std::string_view::npos) break;
        size_t gt = row_html.find('>', open + 3);
        if (gt == std::string_view::npos) break;
        size_t close = gt + 1;
        while ((close = find_ci(row_html, "</t", close)) != std::string_view::npos) {
            char c = close + 3 < row_html.size() ? row_html[close + 3] : '\0';
            // Either closing ends either kind of cell, but the ">" must follow the letter
            // directly.
            if ((c == 'd' || c == 'D' || c == 'h' || c == 'H') && close + 4 < row_html.size() && row_html[close + 4] == '>') break;
            ++close;
        }
        if (close == std::string_view::npos) break;
        out.push_back(cell_text(row_html.substr(gt + 1, close - gt - 1)));
        // Both closings are five characters long, so the next search starts just behind this one.
        at = close + 5;
    }
    return out;
}

std::vector<std::string> html_tables(std::string_view html) {
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
        size_t open = find_ci(html, "<table", at);
        if (open == std::string_view::npos) break;
        size_t gt = html.find('>', open + 6);
        if (gt == std::string_view::npos) break;
        // The first closing ends the table, so with nested tables the outer piece stops at the
        // inner table's end.
        size_t close = find_ci(html, "</table>", gt + 1);
        if (close == std::string_view::npos) break;
        out.emplace_back(html.substr(open, close + 8 - open));
        at = close + 8;
    }
    return out;
}

std::vector<std::string> table_rows(std::string_view table_html) {
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
        size_t open = find_ci(table_html, "<tr", at);
        if (open == std::string_view::npos) break;
        size_t close = find_ci(table_html, "</tr>", open + 3);
        if (close == std::string_view::npos) break;
        out.emplace_back(table_html.substr(open, close + 5 - open));
        at = close + 5;
    }
    return out;
}

// Characters other than digits, signs and points are dropped before parsing: "1,234.50" is kept as
// "1234.50" and read as 1234.5. A lone "-", a second point or a sign after the first place, as in
// "2025-01", gives null.
json read_number(std::string_view cell) {
    std::string_view t = core::trim_ws(cell);
    if (t.empty()) return nullptr;
    std::string kept;
    for (char c : t)
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') kept += c;
    if (kept.empty()) return nullptr;
    std::string_view body = kept;
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    size_t digits = 0, points = 0;
    for (char c : body) {
        if (c >= '0' && c <= '9') ++digits;
        else if (c == '.') ++points;
        else return nullptr;  // a sign inside the number
    }
    if (digits == 0 || points > 1) return nullptr;
    if (points == 0) {
        // A whole number that parse_int does not take falls through to the real-number parse
        // below.
        if (auto i = core::parse_int(kept)) return *i;
    }
    if (auto d = core::parse_number(kept)) return *d;
    return nullptr;
}

// Width adds at most 1, likeness at most 5 and the anchor 10, so a row holding the anchor beats
// any row without it. For cells A, C, B, D against remembered A, B, C, D, two of four places agree
// and all four texts are present: likeness 0.25 + 0.5 = 0.75, score 3.75 + 0.2 = 3.95.
double header_score(const std::vector<std::string>& cells, const std::string& anchor,
                    const std::vector<std::string>* remembered) {
    double score = static_cast<double>(std::min<size_t>(cells.size(), 20)) / 20.0;
    if (!anchor.empty() &&
        std::any_of(cells.begin(), cells.end(), [&](const std::string& c) { return c.find(anchor) != std::string::npos; }))
        score += 10.0;
    if (remembered && !remembered->empty()) {
        auto a = trimmed(cells);
        auto b = trimmed(*remembered);
        size_t lo = std::min(a.size(), b.size()), hi = std::max(a.size(), b.size());
        size_t same_place = 0, present = 0;
        for (size_t i = 0; i < lo; ++i)
            if (a[i] == b[i]) ++same_place;
        for (const auto& x : a)
            if (std::find(b.begin(), b.end(), x) != b.end()) ++present;
        // The divisors are not zero for parse_report_rows, which passes rows of at least two cells
        // and a hint only when it is not empty.
        double like = 0.5 * double(same_place) / double(lo) + 0.5 * double(present) / double(hi);
        score += 5.0 * std::min(1.0, like);
    }
    return score;
}

std::vector<json> parse_report_rows(std::string_view html, const std::vector<ColumnSpec>& columns,
                                    const std::string& skip_pattern, const std::string& anchor,
                                    const std::optional<std::vector<std::string>>& remembered) {
    const std::vector<std::string>* hint = remembered && !remembered->empty() ? &*remembered : nullptr;

    struct Choice {
        std::vector<std::string> rows;
        size_t header = 0;
        std::vector<std::string> header_cells;
        double score = -1;
    };
    std::optional<Choice> best;
    for (const auto& table : html_tables(html)) {
        Choice c;
        c.rows = table_rows(table);
        bool found = false;
        // Only the first eight rows of a table can be its header, and a row needs two cells to be
        // considered.
        for (size_t i = 0; i < c.rows.size() && i < 8; ++i) {
            auto cells = row_cells(c.rows[i]);
            if (cells.size() < 2) continue;
            double s = header_score(cells, anchor, hint);
            // Strictly higher only: at equal scores the earlier row, and the earlier table, wins.
            if (!found || s > c.score) {
                c.score = s;
                c.header = i;
                c.header_cells = std::move(cells);
                found = true;
            }
        }
        if (found && (!best || c.score > best->score)) best = std::move(c);
    }
    std::vector<json> out;
    if (!best) return out;

    std::map<std::string, size_t> positions;
    for (size_t i = 0; i < best->header_cells.size(); ++i) {
        std::string t = core::trim_ws_copy(best->header_cells[i]);
        if (!t.empty()) positions.emplace(t, i);  // the first position of a repeated text
    }
    // The pattern ignores case and is tried against the whole row joined with blanks, so it may
    // match in any cell. If it does not compile, no row is skipped by it.
    auto skip = Regex::compile("(?i)" + skip_pattern);

    for (size_t r = best->header + 1; r < best->rows.size(); ++r) {
        auto cells = row_cells(best->rows[r]);
        // Stricter than for the header: a data row needs three cells.
        if (cells.size() < 3) continue;
        if (skip && skip->search(core::join(cells, " "))) continue;
        json row = json::object();
        bool any = false;
        for (const auto& col : columns) {
            size_t pos = static_cast<size_t>(col.index);
            if (!col.header.empty()) {
                // The header text must equal the trimmed cell exactly. When found, its position
                // replaces the fixed index, so a column that moved from 2 to 3 is still read
                // correctly.
                if (auto it = positions.find(col.header); it != positions.end()) pos = it->second;
            }
            json value;
            // A short row still gets every column's key, with null where it has no cell.
            if (pos >= cells.size()) value = nullptr;
            else if (col.numeric) value = read_number(cells[pos]);
            else value = cells[pos];
            row[col.key] = value;
        }
        for (const auto& [k, v] : row.items())
            if (v.is_number() || (v.is_string() && !v.get<std::string>().empty())) any = true;
        if (any) out.push_back(std::move(row));
    }
    return out;
}

}  // namespace quorin::crawler
