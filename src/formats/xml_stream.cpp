/*
 * Turns a byte source into XML events, read a chunk at a time into a buffer that grows for long
 * tokens. next() drives the work: it cuts out character data up to the next <, or hands markup to
 * parse_tag, which picks a parser by the byte after the <. Names, attribute values and undecoded
 * text are views into buf_, and fill() may move or replace that buffer, so a parser takes the
 * views it reports after its last fill(). Positions that must survive a fill() are kept as offsets
 * from pos_. Input that a parser refuses ends in fail(), which throws FormatError.
 */
#include "formats/xml_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/text.hpp"
#include "formats/sheet.hpp"

namespace quorin::formats {

namespace {

// Inflated input is scanned in pieces of this size: large enough that reading costs little
// per byte, small enough to stay in the processor's cache while it is scanned.
constexpr std::size_t kChunk = 256 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts at the last colon: "x:row" gives "row", and a name without a prefix comes back whole. The
// result is a view into the argument, so it lives only as long as those bytes.
std::string_view local_name(std::string_view qname) {
    auto colon = qname.rfind(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// The characters that end a name in a tag, looked up rather than compared one by one.
constexpr std::array<bool, 256> kEndsName = [] {
    // One slot for each byte value. Bytes from 0x80 up, as in UTF-8 names, stay false and so count
    // as part of a name.
    std::array<bool, 256> t{};
    for (unsigned char c : {' ', '\t', '\r', '\n', '>', '/', '=', '<', '"', '\''}) t[c] = true;
    return t;
}();

// Attribute names are a letter or two: compared in place rather than through a call.
bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Character data without entities or carriage returns reads as itself.
bool plain(std::string_view raw) {
    for (char c : raw) {
        if (c == '&' || c == '\r') return false;
    }
    return true;
}

// The -1 marks a character that is no hex digit; both callers test for it before adding the value
// in.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

XmlStream::XmlStream(Source source, std::string part) : source_(std::move(source)), part_(std::move(part)) {}

void XmlStream::fail(const std::string& what) const {
    throw FormatError("XML 格式错误（" + part_ + "）：" + what);
}

// Drops the scanned bytes, makes room and asks the source once. Unread bytes slide to the front
// and pos_ becomes 0, so offsets from pos_ stay true while pointers and views taken earlier do
// not. A read of 0 bytes sets eof_, after which the source is not asked again.
bool XmlStream::fill() {
    if (eof_) return false;
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, size_ - pos_);
        size_ -= pos_;
        pos_ = 0;
    }
    // Room for one full chunk is kept free. The first call allocates 256 KiB; if 100 unread bytes
    // remain in that buffer later, less than a chunk is free and it grows to 512 KiB, where
    // leftovers of up to 256 KiB fit without growing again.
    if (capacity_ - size_ < kChunk) {  // a token longer than what the buffer holds
        std::size_t capacity = std::max(2 * capacity_, size_ + kChunk);
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) std::memcpy(bigger.get(), buf_.get(), size_);
        buf_ = std::move(bigger);
        capacity_ = capacity;
    }
    std::size_t n = source_(buf_.get() + size_, capacity_ - size_);
    size_ += n;
    if (n == 0) {
        eof_ = true;
        return false;
    }
    if (!started_) {
        started_ = true;
        // A UTF-8 byte-order mark may open the part.
        if (size_ >= 3 && std::memcmp(buf_.get(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
    }
    return true;
}

std::size_t XmlStream::find_from(std::size_t offset, char c) {
    // Most of what is searched (a cell's value, an end tag's name) ends within a few bytes:
    // looked at in place before a call is worth it.
    const char* p = at();
    for (std::size_t i = offset, near = std::min(have(), offset + 16); i < near; ++i) {
        if (p[i] == c) return i;
    }
    for (;;) {
        if (pos_ + offset < size_) {
            const void* hit = std::memchr(at() + offset, c, have() - offset);
            if (hit) return static_cast<const char*>(hit) - at();
            // What is held has been searched, so the search resumes where the new bytes will
            // start; the offset is relative to pos_ and stays right when fill() moves the data.
            offset = have();
        }
        if (!fill()) return std::string::npos;
    }
}

std::size_t XmlStream::find_seq(std::size_t offset, std::string_view seq) {
    for (;;) {
        std::size_t at = std::string_view(buf_.get(), size_).find(seq, pos_ + offset);
        if (at != std::string::npos) return at - pos_;
        // The sequence may be split between two reads, so the last seq.size() - 1 bytes are
        // searched again. With "-->" and 100 bytes held, the next search starts at 98, which
        // catches a "--" whose ">" has yet to arrive.
        offset = have() >= seq.size() ? have() - seq.size() + 1 : 0;
        if (!fill()) return std::string::npos;
    }
}

// Returns raw itself when nothing needs decoding, otherwise a view of scratch, which the next
// decode into the same string overwrites. Callers must therefore keep both the input bytes and
// scratch unchanged while the result is in use.
std::string_view XmlStream::decode(std::string_view raw, std::string& scratch) const {
    if (plain(raw)) return raw;
    scratch.clear();
    scratch.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\r') {
            // Line ends read as a single line feed, as every XML processor reports them.
            scratch.push_back('\n');
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            continue;
        }
        if (c != '&') {
            scratch.push_back(c);
            continue;
        }
        std::size_t semi = raw.find(';', i + 1);
        // At most 11 characters may stand between & and ;, so a stray ampersand is refused even
        // when a semicolon turns up much later in the text.
        if (semi == std::string_view::npos || semi - i > 12) fail("实体未结束");
        std::string_view ent = raw.substr(i + 1, semi - i - 1);
        if (ent == "lt") scratch.push_back('<');
        else if (ent == "gt") scratch.push_back('>');
        else if (ent == "amp") scratch.push_back('&');
        else if (ent == "quot") scratch.push_back('"');
        else if (ent == "apos") scratch.push_back('\'');
        else if (ent.size() >= 2 && ent[0] == '#') {
            std::uint32_t cp = 0;
            bool hex = ent[1] == 'x' || ent[1] == 'X';
            std::string_view digits = ent.substr(hex ? 2 : 1);
            if (digits.empty()) fail("字符引用无效");
            for (char d : digits) {
                int v = hex ? hex_value(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
                if (v < 0) fail("字符引用无效");
                cp = cp * (hex ? 16 : 10) + std::uint32_t(v);
                // Checked after each digit, not once at the end, so a long run of digits cannot
                // wrap the 32-bit value round to a valid code point.
                if (cp > 0x10FFFF) fail("字符引用无效");
            }
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) fail("字符引用无效");
            core::append_utf8(scratch, cp);
        } else {
            fail("未知实体 &" + std::string(ent) + ";");
        }
        // Continues after the semicolon, so decoded output is not decoded again: "&amp;lt;" yields
        // the text "&lt;", not "<". For the same reason "&#13;" stays a carriage return instead of
        // becoming a line feed.
        i = semi;
    }
    return scratch;
}

// The first match in tag order wins, and since prefixes are gone, "r:id" and "id" both answer to
// "id". An empty result means either an absent or an empty attribute; has_attr tells them apart.
std::string_view XmlStream::attr(std::string_view local) const {
    for (const Attr& a : attrs_) {
        if (same(a.local, local)) {
            if (plain(a.value)) return a.value;
            attr_scratch_.emplace_back();
            return decode(a.value, attr_scratch_.back());
        }
    }
    return {};
}

bool XmlStream::has_attr(std::string_view local) const {
    for (const Attr& a : attrs_) {
        if (a.local == local) return true;
    }
    return false;
}

XmlStream::Event XmlStream::next() {
    attrs_.clear();
    if (!attr_scratch_.empty()) attr_scratch_.clear();
    // The second half of a self-closing element. Nothing is read here, so name_ still holds the
    // name from the start event, while the attributes have just been cleared.
    if (pending_end_) {
        pending_end_ = false;
        --depth_;
        return Event::end;
    }
    for (;;) {
        if (pos_ >= size_ && !fill()) {
            // Input may end only with all elements closed and a root seen. Calling again after
            // that returns eof again, because eof_ stays set.
            if (depth_ != 0) fail("文档不完整");
            if (!seen_root_) fail("文档为空");
            return Event::eof;
        }
        // One run of text can arrive as several events: "a<!--x-->b" gives "a" and then "b", and
        // CDATA is an event of its own. A caller that wants the whole value has to join them.
        if (*at() != '<') {
            std::size_t len = find_from(0, '<');
            if (len == std::string::npos) len = have();
            std::string_view raw(at(), len);
            pos_ += len;
            if (depth_ == 0) continue;  // white space around the root element
            text_ = decode(raw, text_scratch_);
            return Event::text;
        }
        Event e = parse_tag();
        if (e != Event::eof) return e;  // eof here means "nothing to report" (comment, PI)
    }
}

XmlStream::Event XmlStream::parse_tag() {
    // A read may stop right after the <, and the choice below needs the byte that follows it.
    while (have() < 2 && fill()) {
    }
    if (have() < 2) fail("文档不完整");
    switch (at()[1]) {
        case '?':
        case '!': return parse_declaration();
        case '/': return parse_end_tag();
        default: return parse_start_tag();
    }
}

XmlStream::Event XmlStream::parse_declaration() {
    // Nine bytes are the length of "<![CDATA[". Fewer are accepted at the end of the input, since
    // a closing "<!---->" takes only seven.
    while (have() < 9 && fill()) {
    }
    std::string_view head(at(), std::min<std::size_t>(9, have()));
    if (head[1] == '?') {
        std::size_t end = find_seq(2, "?>");
        if (end == std::string::npos) fail("文档不完整");
        pos_ += end + 2;
        return Event::eof;
    }
    if (head.substr(0, 4) == "<!--") {
        std::size_t end = find_seq(4, "-->");
        if (end == std::string::npos) fail("注释未结束");
        pos_ += end + 3;
        return Event::eof;
    }
    if (head != "<![CDATA[") fail("不支持文档类型声明");
    std::size_t end = find_seq(9, "]]>");
    if (end == std::string::npos) fail("CDATA 未结束");
    // Taken after find_seq, which may have moved the buffer. Advancing pos_ moves no bytes, so the
    // view holds until the next fill().
    std::string_view raw(at() + 9, end - 9);
    pos_ += end + 3;
    if (depth_ == 0) fail("根元素之外的 CDATA");
    if (raw.find('\r') == std::string_view::npos) {
        text_ = raw;  // inside CDATA an ampersand is data, not an entity
        return Event::text;
    }
    text_scratch_.clear();
    for (std::size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '\r') {
            text_scratch_.push_back('\n');
            if (k + 1 < raw.size() && raw[k + 1] == '\n') ++k;
        } else {
            text_scratch_.push_back(raw[k]);
        }
    }
    text_ = text_scratch_;
    return Event::text;
}

XmlStream::Event XmlStream::parse_end_tag() {
    std::size_t end = find_from(2, '>');
    if (end == std::string::npos) fail("文档不完整");
    std::string_view inner(at() + 2, end - 2);
    while (!inner.empty() && is_space(inner.back())) inner.remove_suffix(1);
    name_ = local_name(inner);
    pos_ += end + 1;
    if (depth_ == 0) fail("多余的结束标记");
    --depth_;
    return Event::end;
}

XmlStream::Event XmlStream::parse_start_tag() {
    bool self_closing = false;
    std::size_t length = scan_plain_start_tag(self_closing);
    if (length == 0) {  // anything unusual, or the tag goes past the buffer: the careful way
        // The quick scan may have stored some attributes before giving up. They would appear
        // twice, and their views would not survive the fill() that start_tag_length may need.
        attrs_.clear();
        length = start_tag_length();
        const char* p = at() + 1;
        const char* end = at() + length;
        self_closing = end > p && end[-1] == '/';
        if (self_closing) --end;
        const char* n0 = p;
        while (p < end && !is_space(*p)) ++p;
        if (p == n0) fail("元素名为空");
        name_ = local_name(std::string_view(n0, p - n0));
        parse_attributes(p, end);
    }
    pos_ += length + 1;
    // Depth 0 with a root already seen means a second top-level element, as in "<a/><b/>".
    if (depth_ == 0 && seen_root_) fail("根元素之后还有元素");
    seen_root_ = true;
    ++depth_;
    if (self_closing) pending_end_ = true;
    return Event::start;
}

// <name a="v" b='w'> or <name .../>, with nothing but white space between attributes, read
// in one pass: the offset of its '>', or 0 when the tag is any other shape or runs past the
// buffer (the careful reading then gives the same result, or the same refusal).
std::size_t XmlStream::scan_plain_start_tag(bool& self_closing) {
    const char* const begin = at();
    const char* const end = buf_.get() + size_;
    auto ends_name = [](char c) { return kEndsName[static_cast<unsigned char>(c)]; };
    const char* p = begin + 1;
    while (p < end && !ends_name(*p)) ++p;
    if (p == begin + 1) return 0;
    const std::string_view name(begin + 1, std::size_t(p - begin - 1));
    for (;;) {
        while (p < end && is_space(*p)) ++p;
        // The buffer ran out inside the tag. Returning 0 is unambiguous, since offset 0 is the <
        // itself; no fill() happens here because it would spoil the views already stored.
        if (p >= end) return 0;
        if (*p == '>' || (*p == '/' && p + 1 < end && p[1] == '>')) {
            self_closing = *p == '/';
            name_ = local_name(name);
            // Both forms give the offset of the >. For <c r="A1"/> the slash is at 9, so the
            // result is 10 and the caller advances pos_ by 11.
            return std::size_t(p - begin) + (self_closing ? 1 : 0);
        }
        const char* a0 = p;
        while (p < end && !ends_name(*p)) ++p;
        // White space around the equals sign, as in r = "A1", also ends up here and is left to
        // parse_attributes, which allows it.
        if (p == a0 || p + 1 >= end || *p != '=' || (p[1] != '"' && p[1] != '\'')) return 0;
        const std::string_view aname(a0, std::size_t(p - a0));
        const char q = p[1];
        const char* v0 = p + 2;
        const char* v1 = static_cast<const char*>(std::memchr(v0, q, std::size_t(end - v0)));
        if (!v1) return 0;
        attrs_.push_back({local_name(aname), std::string_view(v0, std::size_t(v1 - v0))});
        p = v1 + 1;
    }
}

// Finds the closing > while skipping any inside quotes, as in <c t="a>b">. Both i and quote
// outlive a fill(), so a tag longer than the buffer is scanned on from where it stopped, even in
// the middle of a value.
std::size_t XmlStream::start_tag_length() {
    std::size_t i = 1;
    char quote = 0;
    for (;;) {
        if (pos_ + i >= size_) {
            if (!fill()) fail("文档不完整");
            continue;
        }
        const char* p = at();
        const std::size_t n = have();
        if (quote) {  // the value's end, in one search
            const void* hit = std::memchr(p + i, quote, n - i);
            if (!hit) {
                i = n;
                continue;
            }
            i = std::size_t(static_cast<const char*>(hit) - p) + 1;
            quote = 0;
            continue;
        }
        for (; i < n; ++i) {
            char c = p[i];
            if (c == '>') return i;
            if (c == '"' || c == '\'') {
                quote = c;
                ++i;
                break;
            }
            if (c == '<') fail("标记中出现 <");
        }
    }
}

// Needs the complete tag in the buffer, which start_tag_length ensures, and end placed before any
// closing slash. It reads no input, so the views it stores stay valid for the event.
void XmlStream::parse_attributes(const char* p, const char* end) {
    while (p < end) {
        while (p < end && is_space(*p)) ++p;
        if (p >= end) break;
        const char* a0 = p;
        while (p < end && *p != '=' && !is_space(*p)) ++p;
        std::string_view aname(a0, p - a0);
        while (p < end && is_space(*p)) ++p;
        if (p >= end || *p != '=') fail("属性缺少值");
        ++p;
        while (p < end && is_space(*p)) ++p;
        if (p >= end || (*p != '"' && *p != '\'')) fail("属性值缺少引号");
        char q = *p++;
        const char* v0 = p;
        const char* v1 = static_cast<const char*>(std::memchr(p, q, std::size_t(end - p)));
        if (!v1) fail("属性值未结束");
        attrs_.push_back({local_name(aname), std::string_view(v0, v1 - v0)});
        p = v1 + 1;
    }
}

void XmlStream::skip_element() {
    // Starts at 1 for the element already opened. The matching end event is consumed too, so the
    // caller's next event is whatever follows the element; a self-closing one takes a single step.
    std::size_t depth = 1;
    while (depth > 0) {
        switch (next()) {
            case Event::start: ++depth; break;
            case Event::end: --depth; break;
            case Event::eof: fail("文档不完整");
            case Event::text: break;
        }
    }
}

void decode_ooxml_escapes(std::string& text) {
    if (text.find("_x") == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
            std::uint32_t cp = 0;
            bool ok = true;
            for (std::size_t k = 2; k < 6; ++k) {
                int v = hex_value(text[i + k]);
                if (v < 0) { ok = false; break; }
                cp = cp * 16 + std::uint32_t(v);
            }
            // Surrogate halves are no characters by themselves, so such an escape stays in the
            // text as written, as does one with a bad digit.
            if (ok && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                core::append_utf8(out, cp);
                // Resumes after the closing underscore, which therefore cannot open another
                // escape: "_x005F_x0041_" gives "_" and then the plain characters "x0041_", not
                // "A".
                i += 7;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    text.swap(out);
}

}  // namespace quorin::formats
