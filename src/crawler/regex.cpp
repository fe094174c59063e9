#define PCRE2_CODE_UNIT_WIDTH 8
#include "crawler/regex.hpp"

#include <pcre2.h>

namespace quorin::crawler {

struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

std::optional<Regex> Regex::compile(std::string_view pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    // Subjects are decoded page text; invalid UTF-8 was already replaced, but a stray
    // sequence must never stop matching, so PCRE2_MATCH_INVALID_UTF is on as well.
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    if (!c) return std::nullopt;
    pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);  // a speed-up only; matching works without it
    Regex r;
    auto code = std::make_shared<Code>();
    code->code = c;
    r.code_ = std::move(code);
    return r;
}

namespace {

struct MatchData {
    pcre2_match_data* md;
    explicit MatchData(const pcre2_code* c) : md(pcre2_match_data_create_from_pattern(c, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(md); }
};

// One step of a left-to-right scan; after an empty match the scan moves on by one
// character so that matching always advances.
std::optional<Regex::Match> match_at(const pcre2_code* code, pcre2_match_data* md, std::string_view s,
                                     size_t from, uint32_t options) {
    if (from > s.size()) return std::nullopt;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from, options, md, nullptr);
    // The JIT's small stack can run out on a huge page; the interpreter keeps its state
    // on the heap and finishes the same match.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from, options | PCRE2_NO_JIT, md,
                         nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    uint32_t pairs = pcre2_get_ovector_count(md);
    Regex::Match m;
    m.begin = ov[0];
    m.end = ov[1];
    uint32_t captures = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
    for (uint32_t g = 1; g <= captures; ++g) {
        if (g < pairs && static_cast<uint32_t>(rc) > g && ov[2 * g] != PCRE2_UNSET)
            m.groups.emplace_back(std::string(s.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
        else
            m.groups.emplace_back(std::nullopt);
    }
    return m;
}

size_t next_char(std::string_view s, size_t i) {
    if (i >= s.size()) return i + 1;
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

}  // namespace

std::optional<Regex::Match> Regex::find(std::string_view subject, size_t from) const {
    MatchData md(code_->code);
    return match_at(code_->code, md.md, subject, from, 0);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    MatchData md(code_->code);
    size_t pos = 0;
    while (pos <= subject.size()) {
        auto m = match_at(code_->code, md.md, subject, pos, 0);
        if (!m) break;
        pos = m->end == m->begin ? next_char(subject, m->end) : m->end;
        out.push_back(std::move(*m));
    }
    return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view with) const {
    std::string out;
    size_t last = 0;
    for (const auto& m : find_all(subject)) {
        out.append(subject.substr(last, m.begin - last));
        out.append(with);
        last = m.end;
    }
    out.append(subject.substr(std::min(last, subject.size())));
    return out;
}

}  // namespace quorin::crawler
