// How the month views group a stored line by what it sells: the product-series dictionary
// gives a material its series and category. One reading of the dictionary and one rule
// serve the sums summed from the lines and the sums the store keeps, so both group a line
// alike.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/db.hpp"

namespace quorin::sales {

class SeriesDictionary {
public:
    // The dictionary as the views read it: each entry's series and category as text (NULL
    // empty, mended and trimmed), keyed by its material; entries whose material is no text
    // or empty are left out. No table yet: an empty dictionary. Throws DbError.
    static SeriesDictionary read(core::Connection& conn);

    // The dictionary decides a material's series only when it holds any entry.
    bool empty() const { return entries_.empty(); }

    // The series and category of a material's name (as a line reads it, trimmed); none for
    // an empty name or one the dictionary lacks.
    const std::pair<std::string, std::string>* find(std::string_view name) const;

    // A line's groups: `series` and `category` as the views' "series" gives them (the
    // dictionary's for a material it holds, both empty for one it lacks; with no dictionary
    // the stored series and no category), `own_series` as "ownSeries" gives it (a material
    // the dictionary lacks keeping the series stored with it). Views into the dictionary or
    // `stored_series`.
    struct LineSeries {
        std::string_view series, category, own_series;
    };
    LineSeries classify(std::string_view name, std::string_view stored_series) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, std::pair<std::string, std::string>, Hash, std::equal_to<>> entries_;
};

}  // namespace quorin::sales
