/*
 * Turns a response body of unknown encoding into UTF-8 text. decode_body looks for a byte-order
 * mark first, then takes the charset parameter out of the Content-Type, maps that label to an
 * encoding name and picks a decoder by the name. Most legacy encodings go through one ICU
 * conversion loop into UTF-16 and from there to UTF-8; UTF-8, "replacement" and "x-user-defined"
 * are handled without an ICU converter. The only shared state is two lookup tables, each built on
 * first use and read-only afterwards, so calls need no order between them.
 */
#include "crawler/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"

namespace quorin::crawler {

namespace {

// Works on a view into the caller's buffer, so nothing is copied and the result is valid only as
// long as that buffer. Input made only of white space comes back empty.
std::string_view trim_ascii_ws(std::string_view s) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// The label table of the Encoding Standard: label -> encoding name.
const std::unordered_map<std::string, std::string>& label_table() {
    // Built once, on the first call; C++ makes the initialisation of a function-local static
    // thread-safe. Labels must be entered in lower case, because encoding_for_label lowers its key
    // before the lookup. A label listed twice would silently take the name added last.
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> t;
        auto add = [&t](const char* name, std::initializer_list<const char*> labels) {
            for (const char* l : labels) t[l] = name;
        };
        add("utf-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"});
        add("ibm866", {"866", "cp866", "csibm866", "ibm866"});
        add("iso-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
                           "iso_8859-2:1987", "l2", "latin2"});
        add("iso-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
                           "iso_8859-3:1988", "l3", "latin3"});
        add("iso-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
                           "iso_8859-4:1988", "l4", "latin4"});
        add("iso-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
                           "iso_8859-5", "iso_8859-5:1988"});
        add("iso-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
                           "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
                           "iso_8859-6", "iso_8859-6:1987"});
        add("iso-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
                           "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"});
        add("iso-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
                           "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"});
        add("iso-8859-8-i", {"csiso88598i", "iso-8859-8-i", "logical"});
        add("iso-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"});
        add("iso-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"});
        add("iso-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"});
        add("iso-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"});
        add("iso-8859-16", {"iso-8859-16"});
        add("koi8-r", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"});
        add("koi8-u", {"koi8-ru", "koi8-u"});
        add("macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"});
        add("windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"});
        add("windows-1250", {"cp1250", "windows-1250", "x-cp1250"});
        add("windows-1251", {"cp1251", "windows-1251", "x-cp1251"});
        // Latin-1 and plain ASCII labels share the windows-1252 decoder, as browsers do. Bytes
        // 0x80 to 0x9F then give printable characters such as curly quotes where strict ISO-8859-1
        // has control codes.
        add("windows-1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                             "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                             "us-ascii", "windows-1252", "x-cp1252"});
        add("windows-1253", {"cp1253", "windows-1253", "x-cp1253"});
        add("windows-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
                             "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"});
        add("windows-1255", {"cp1255", "windows-1255", "x-cp1255"});
        add("windows-1256", {"cp1256", "windows-1256", "x-cp1256"});
        add("windows-1257", {"cp1257", "windows-1257", "x-cp1257"});
        add("windows-1258", {"cp1258", "windows-1258", "x-cp1258"});
        add("x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"});
        // A page labelled gb2312 gets the name "gbk", so characters outside the smaller GB2312 set
        // still decode.
        add("gbk", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
                    "x-gbk"});
        add("gb18030", {"gb18030"});
        add("big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"});
        add("euc-jp", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"});
        add("iso-2022-jp", {"csiso2022jp", "iso-2022-jp"});
        add("shift_jis", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
                          "x-sjis"});
        add("euc-kr", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                       "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"});
        // These labels name encodings that are deliberately not decoded; decode_body answers a
        // non-empty body with one U+FFFD.
        add("replacement", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
                            "replacement"});
        add("utf-16be", {"unicodefffe", "utf-16be"});
        add("utf-16le", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"});
        add("x-user-defined", {"x-user-defined"});
        return t;
    }();
    return table;
}

// ICU's converter for an encoding of the standard. The GBK decoder of the standard is
// its gb18030 decoder, so both labels decode through ICU's GB18030.
const char* icu_name(const std::string& encoding) {
    // The keys must be spelled exactly like the names in label_table. Only "utf-8", "replacement"
    // and "x-user-defined" have no entry, since decode_body deals with them before it asks here.
    // The two Hebrew names share a converter because they differ in text direction, not in their
    // bytes.
    static const std::unordered_map<std::string, const char*> names = {
        {"ibm866", "ibm-866"},          {"iso-8859-2", "ISO-8859-2"},     {"iso-8859-3", "ISO-8859-3"},
        {"iso-8859-4", "ISO-8859-4"},   {"iso-8859-5", "ISO-8859-5"},     {"iso-8859-6", "ISO-8859-6"},
        {"iso-8859-7", "ISO-8859-7"},   {"iso-8859-8", "ISO-8859-8"},     {"iso-8859-8-i", "ISO-8859-8"},
        {"iso-8859-10", "ISO-8859-10"}, {"iso-8859-13", "ISO-8859-13"},   {"iso-8859-14", "ISO-8859-14"},
        {"iso-8859-15", "ISO-8859-15"}, {"iso-8859-16", "ISO-8859-16"},   {"koi8-r", "KOI8-R"},
        {"koi8-u", "KOI8-U"},           {"macintosh", "macintosh"},       {"windows-874", "windows-874"},
        {"windows-1250", "windows-1250"}, {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"},
        {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"},
        {"windows-1256", "windows-1256"}, {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
        {"x-mac-cyrillic", "x-mac-cyrillic"}, {"gbk", "GB18030"},        {"gb18030", "GB18030"},
        {"big5", "Big5-HKSCS"},         {"euc-jp", "EUC-JP"},             {"iso-2022-jp", "ISO-2022-JP"},
        {"shift_jis", "Shift_JIS"},     {"euc-kr", "windows-949"},        {"utf-16be", "UTF-16BE"},
        {"utf-16le", "UTF-16LE"},
    };
    auto it = names.find(encoding);
    return it == names.end() ? nullptr : it->second;
}

// Every malformed or unmapped input becomes exactly one U+FFFD, whatever the
// converter's own substitution character is.
void to_unicode_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                         UErrorCode* err) {
    // ICU also calls this when a converter is reset, closed or cloned. Those reasons sort after
    // UCNV_IRREGULAR and carry no bad input, so writing a character for them would be wrong.
    if (reason > UCNV_IRREGULAR) return;
    static const UChar fffd = 0xFFFD;
    *err = U_ZERO_ERROR;
    // The error has to be cleared before this call: ICU functions do nothing when entered with a
    // failure code, and a code left set would stop the conversion at the first bad byte.
    ucnv_cbToUWriteUChars(args, &fffd, 1, 0, err);
}

// Converts in two passes, the first only to measure. A surrogate without its partner becomes
// U+FFFD, so the result is valid UTF-8.
std::string utf16_to_utf8(const std::u16string& s) {
    std::string out;
    if (s.empty()) return out;
    int32_t need = 0;
    UErrorCode e = U_ZERO_ERROR;
    // With no destination this call only fills `need` and reports a buffer overflow, which is
    // expected here. That is why the error code is reset before the second call, which would
    // otherwise return at once.
    u_strToUTF8WithSub(nullptr, 0, &need, s.data(), int32_t(s.size()), 0xFFFD, nullptr, &e);
    out.resize(size_t(need));
    e = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), need, &need, s.data(), int32_t(s.size()), 0xFFFD, nullptr, &e);
    return out;
}

// Decodes through the named ICU converter, with to_unicode_fffd standing in for each bad sequence.
// When ICU cannot open the converter, the bytes are read as UTF-8 with replacements, so the caller
// gets text in either case.
std::string decode_with_icu(std::string_view bytes, const char* name) {
    UErrorCode e = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(name, &e);
    if (U_FAILURE(e) || !cnv) return core::utf8_lossy(bytes);
    // Closes the converter on each way out, including an exception from a resize.
    std::unique_ptr<UConverter, void (*)(UConverter*)> guard(cnv, ucnv_close);
    ucnv_setToUCallBack(cnv, to_unicode_fffd, nullptr, nullptr, nullptr, &e);
    std::u16string out;
    // A first guess at the size, not a limit: 10 bytes get room for 36 UTF-16 units, and an empty
    // body still gets 16. The loop grows it when it proves too small.
    out.resize(bytes.size() * 2 + 16);
    const char* src = bytes.data();
    const char* src_end = src + bytes.size();
    size_t written = 0;
    for (;;) {
        // Both pointers are worked out afresh in each round from the count `written`, because the
        // resize below may move the buffer and leave older pointers dangling.
        UChar* dst = reinterpret_cast<UChar*>(out.data()) + written;
        UChar* dst_end = reinterpret_cast<UChar*>(out.data()) + out.size();
        UChar* before = dst;
        e = U_ZERO_ERROR;
        // The flush argument is true because the whole body is already in memory; a sequence cut
        // off at the end is then reported as bad input instead of being held back for more. ICU
        // moves `src` and `dst` forward itself, so the next round goes on where this one stopped.
        ucnv_toUnicode(cnv, &dst, dst_end, &src, src_end, nullptr, true, &e);
        written += size_t(dst - before);
        // Units that did not fit are kept inside the converter and come out first in the next
        // call. The converter must therefore not be reset between rounds.
        if (e == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(out.size() * 2);
            continue;
        }
        break;
    }
    out.resize(written);
    return utf16_to_utf8(out);
}

// Browsers read a lone 0x80 of a GBK page as the euro sign (the code page's own byte for
// it), where GB18030 proper has no such byte and ICU answers U+FFFD. It is rewritten to
// GB18030's two-byte euro wherever a character may start; trail bytes are left alone.
std::string gb_euro_bytes(std::string_view bytes) {
    // Without any 0x80 byte there is nothing to rewrite, which spares most pages the walk through
    // their bytes.
    if (bytes.find('\x80') == std::string_view::npos) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b == 0x80) {
            out += "\xA2\xE3";
            ++i;
            continue;
        }
        // The length decides where the next character may start. For the bytes 81 80 80, 0x81 is a
        // lead byte and takes the first 0x80 as its trail, so the pair is copied as it is; the
        // second 0x80 then stands at a character start and becomes A2 E3. A lead byte followed by
        // anything that fits neither form is copied alone, and its follower is looked at again.
        size_t len = 1;
        if (b >= 0x81 && b <= 0xFE && i + 1 < bytes.size()) {
            unsigned char t = static_cast<unsigned char>(bytes[i + 1]);
            if (t >= 0x30 && t <= 0x39) len = 4;  // four-byte form
            else if (t >= 0x40 && t != 0x7F) len = 2;  // a trail byte, valid or not, is consumed
        }
        // A four-byte form cut off by the end of the body is shortened to the bytes that are left.
        len = std::min(len, bytes.size() - i);
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

// Bytes below 0x80 stay ASCII and the rest move into the private use area: 0x80 becomes U+F780 and
// 0xFF becomes U+F7FF. Each byte thus keeps a distinct character and none is replaced.
std::string decode_user_defined(std::string_view bytes) {
    std::u16string out;
    for (unsigned char b : bytes) out.push_back(b < 0x80 ? char16_t(b) : char16_t(0xF780 + b - 0x80));
    return utf16_to_utf8(out);
}

}  // namespace

// Walks the parameters after the first semicolon, so the media type itself is never looked at. The
// first charset parameter decides, even when its value is empty. For `text/html; charset="GBK"`
// the result is GBK, with its letter case kept.
std::string content_type_charset(std::string_view ct) {
    size_t pos = ct.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = ct.substr(pos + 1);
        size_t next = rest.find(';');
        std::string_view param = trim_ascii_ws(rest.substr(0, next));
        auto eq = param.find('=');
        if (eq != std::string_view::npos && core::ascii_lower(trim_ascii_ws(param.substr(0, eq))) == "charset") {
            std::string_view v = trim_ascii_ws(param.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
        // `next` counts from the start of `rest`, which lies one past `pos`. In
        // `a/b;x=1;charset=gbk`, pos 3 and next 3 give 3 + 1 + 3 = 7, the second semicolon.
        pos = next == std::string_view::npos ? std::string_view::npos : pos + 1 + next;
    }
    return "";
}

std::optional<std::string> encoding_for_label(std::string_view label) {
    // An empty label, as content_type_charset gives when there is no charset, is not in the table
    // and so ends as nullopt.
    auto key = core::ascii_lower(trim_ascii_ws(label));
    const auto& t = label_table();
    auto it = t.find(key);
    if (it == t.end()) return std::nullopt;
    return it->second;
}

// The order of the checks matters: the marks come before the label because they override it, and
// the special names come before icu_name because it has no converter for them.
std::string decode_body(std::string_view body, std::string_view content_type) {
    auto bytes = [&](size_t skip) { return body.substr(skip); };
    // The mark is cut off before decoding, so it does not turn up as an invisible character at the
    // start of the text. The casts are needed because a plain char may be signed and would then
    // never equal 0xEF.
    if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0xEF &&
        static_cast<unsigned char>(body[1]) == 0xBB && static_cast<unsigned char>(body[2]) == 0xBF)
        return core::utf8_lossy(bytes(3));
    if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFE && static_cast<unsigned char>(body[1]) == 0xFF)
        return decode_with_icu(bytes(2), "UTF-16BE");
    if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFF && static_cast<unsigned char>(body[1]) == 0xFE)
        return decode_with_icu(bytes(2), "UTF-16LE");

    std::string encoding = "utf-8";
    if (auto e = encoding_for_label(content_type_charset(content_type))) encoding = *e;
    if (encoding == "utf-8") return core::utf8_lossy(body);
    if (encoding == "replacement") return body.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (encoding == "x-user-defined") return decode_user_defined(body);
    const char* name = icu_name(encoding);
    // Reached only when a name is added to label_table without a matching entry in icu_name.
    if (!name) return core::utf8_lossy(body);
    // The euro rewrite is for these two encodings only. In others, such as windows-1252, 0x80 has
    // its own meaning and must reach the converter unchanged.
    if (encoding == "gbk" || encoding == "gb18030") return decode_with_icu(gb_euro_bytes(body), name);
    return decode_with_icu(body, name);
}

}  // namespace quorin::crawler
