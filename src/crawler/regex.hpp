// Regular expressions on PCRE2 with Unicode semantics (UTF + UCP): "\s" is any Unicode
// white space, inline flags such as "(?is)" work, "*?" is lazy. Patterns are compiled
// once and may be shared between threads; matching keeps its scratch space per call.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::crawler {

class Regex {
public:
    // Compiles `pattern`; nullopt when it does not compile.
    static std::optional<Regex> compile(std::string_view pattern);

    struct Match {
        size_t begin = 0;                      // byte offsets of the whole match
        size_t end = 0;
        std::vector<std::optional<std::string>> groups;  // group 1.. (nullopt: did not take part)
    };

    // The leftmost match at or after `from`.
    std::optional<Match> find(std::string_view subject, size_t from = 0) const;
    // All leftmost, non-overlapping matches, left to right.
    std::vector<Match> find_all(std::string_view subject) const;
    bool search(std::string_view subject) const { return find(subject).has_value(); }
    // Every match replaced by `with` (taken literally).
    std::string replace_all(std::string_view subject, std::string_view with) const;

private:
    struct Code;
    std::shared_ptr<const Code> code_;
};

}  // namespace quorin::crawler
