#include "formats/number_format.hpp"

#include "core/text.hpp"

namespace quorin::formats {

bool is_builtin_date_format(int id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

namespace {

// [h], [mm], [ss]: elapsed time.
bool is_elapsed_bracket(std::string_view inner) {
    if (inner.empty()) return false;
    char first = core::ascii_lower(inner[0]);
    if (first != 'h' && first != 'm' && first != 's') return false;
    for (char c : inner) {
        if (core::ascii_lower(c) != first) return false;
    }
    return true;
}

}  // namespace

bool is_date_format_code(std::string_view code) {
    for (std::size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        switch (c) {
            case '"': {  // quoted literal text
                std::size_t end = code.find('"', i + 1);
                if (end == std::string_view::npos) return false;
                i = end;
                break;
            }
            case '\\':  // escaped character
            case '_':   // space as wide as the next character
            case '*':   // fill with the next character
                ++i;
                break;
            case '[': {
                std::size_t end = code.find(']', i + 1);
                if (end == std::string_view::npos) return false;
                if (is_elapsed_bracket(code.substr(i + 1, end - i - 1))) return true;
                i = end;  // colours, conditions, locale tags
                break;
            }
            default: {
                char l = core::ascii_lower(c);
                if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') return true;
                // "General" and "@" carry none of those letters, so they fall through.
            }
        }
    }
    return false;
}

}  // namespace quorin::formats
