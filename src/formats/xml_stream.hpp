// A small pull scanner for the large XML parts of a workbook (worksheets, shared
// strings). Those parts can be hundreds of megabytes; a DOM would hold several times
// that in memory, so they are read in chunks straight from the zip entry and scanned
// once. Small parts (workbook, relationships, styles) go through pugixml instead.
//
// It understands what these parts use: elements with attributes (names reported
// without their namespace prefix), character data with the five predefined entities
// and numeric character references, CDATA, comments and processing instructions.
// A document type declaration is refused: workbook parts never carry one, and it is
// the door to entity expansion attacks.
#pragma once
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::formats {

class XmlStream {
public:
    // Reads up to `cap` bytes into `dst`; 0 means the end. May throw FormatError.
    using Source = std::function<std::size_t(char* dst, std::size_t cap)>;
    enum class Event { start, end, text, eof };

    XmlStream(Source source, std::string part);

    // The next event. Names, attributes and text stay valid until the next call.
    // A self-closing element gives a start event followed by its end event.
    Event next();

    std::string_view name() const { return name_; }
    // Whether the name is `local`: a literal's length is known, so this costs no call.
    template <std::size_t N>
    bool named(const char (&local)[N]) const {
        return name_.size() == N - 1 && std::memcmp(name_.data(), local, N - 1) == 0;
    }
    // The value of the attribute with this local name, entities decoded; empty when absent.
    std::string_view attr(std::string_view local) const;
    bool has_attr(std::string_view local) const;
    std::string_view text() const { return text_; }
    const std::string& part() const { return part_; }

    // Skips the rest of the element whose start event was just returned.
    void skip_element();

private:
    [[noreturn]] void fail(const std::string& what) const;
    bool fill();                          // reads more input; false at the end
    std::size_t find_from(std::size_t offset, char c);  // index >= pos_+offset, or npos at eof
    std::size_t find_seq(std::size_t offset, std::string_view seq);
    std::size_t have() const { return size_ - pos_; }
    const char* at() const { return buf_.get() + pos_; }
    // Each answers the event the markup at pos_ makes; eof means "nothing to report".
    Event parse_tag();
    Event parse_declaration();  // <?...?>, <!--...-->, <![CDATA[...]]>
    Event parse_end_tag();
    Event parse_start_tag();
    std::size_t scan_plain_start_tag(bool& self_closing);  // the usual form in one pass; 0 otherwise
    std::size_t start_tag_length();  // up to its '>', outside quoted values
    void parse_attributes(const char* p, const char* end);
    std::string_view decode(std::string_view raw, std::string& scratch) const;

    struct Attr {
        std::string_view local;  // the name without its namespace prefix
        std::string_view value;
    };

    Source source_;
    std::string part_;
    // Input not yet scanned is buf_[pos_, size_); the buffer is not zeroed when it grows.
    std::unique_ptr<char[]> buf_;
    std::size_t capacity_ = 0, size_ = 0;
    std::size_t pos_ = 0;
    bool eof_ = false;
    bool pending_end_ = false;
    bool started_ = false;
    std::string_view name_;
    std::string_view text_;
    std::vector<Attr> attrs_;
    std::string text_scratch_;
    mutable std::deque<std::string> attr_scratch_;  // a deque keeps earlier views valid
    std::size_t depth_ = 0;
    bool seen_root_ = false;
};

// Decodes the _xHHHH_ escapes that spreadsheet strings use for characters XML cannot
// carry (control characters); "_x005F_" stands for a literal underscore.
void decode_ooxml_escapes(std::string& text);

}  // namespace quorin::formats
