// The parts of an HTTP/1.x request head that the loopback door and the LAN sync server
// both read: header lines and the body's framing (the reason phrases of their replies are
// in http_status.hpp). One reader for both, so the two servers can never take the same
// request differently.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::core {

// A character of an HTTP token (a method or a header name).
bool is_token_char(char c);
// `v` without the spaces and tabs around it (HTTP's optional white space).
std::string_view trim_ows(std::string_view v);

// One header line without its line end, "name: value": the name in lower case, the value
// without the spaces and tabs around it. Nothing when the line is no such line: no name,
// white space before the colon, a folded line, or a control character in the value.
struct HeaderField {
    std::string name;
    std::string_view value;  // points into the line
};
std::optional<HeaderField> read_header_field(std::string_view line);

// The length of a request's body, read from the head's fields as they arrive. A body is
// framed only by one Content-Length of plain decimal digits: a transfer coding is refused
// with 501; a second Content-Length, a sign, white space inside or anything else but
// digits with 400; a length of more than 18 digits (no body this side accepts comes
// near it) with 413. No Content-Length is a body of 0 bytes.
class BodyLength {
public:
    // Looks at Content-Length and Transfer-Encoding fields only; once refused, stays so.
    void add(const HeaderField& field);
    int refusal() const { return refusal_; }  // 0 while the framing stands
    std::uint64_t length() const { return length_; }
    bool announced() const { return seen_; }  // a Content-Length field was read

private:
    std::uint64_t length_ = 0;
    bool seen_ = false;
    int refusal_ = 0;
};

}  // namespace quorin::core
