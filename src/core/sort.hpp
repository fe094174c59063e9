// One stable merge sort for every ordering of rows. The orderings the program uses are
// not always strict weak orders (numbers mixed with texts), which std::sort may turn into
// crashes or lost rows; a merge sort returns every element exactly once whatever the
// comparator says.
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

namespace quorin::core {

// `less(a, b)` true when a must come before b. Equal elements keep their order.
template <typename T, typename Less>
void stable_sort_rows(std::vector<T>& items, Less less) {
    const std::size_t n = items.size();
    if (n < 2) return;
    std::vector<T> buf;
    buf.reserve(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        buf.clear();
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid;
            while (i < mid && j < hi) {
                // Take from the right only when it is strictly before the left: stability.
                if (less(items[j], items[i])) buf.push_back(std::move(items[j++]));
                else buf.push_back(std::move(items[i++]));
            }
            while (i < mid) buf.push_back(std::move(items[i++]));
            while (j < hi) buf.push_back(std::move(items[j++]));
        }
        items.swap(buf);
    }
}

}  // namespace quorin::core
