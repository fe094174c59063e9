// A memory of values met before, for a pass over many rows that repeat a few of them:
// what was worked out for a value the first time is found again at the cost of a hash and
// a comparison, and the memory never grows past a fixed size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorin::plugin_engine {

// An open-addressed table of slots, each holding a key's tag (its hash, never 0) and what
// the caller keeps for it (`Entry`, which also lets the caller tell keys of one tag apart).
// It doubles when half full, up to `most_slots`, and then keeps nothing more; a key that
// finds no free slot within `probes` of its own is not kept either. A key not kept is
// simply worked out anew each time it is met.
template <class Entry>
class BoundedMemo {
public:
    struct Slot {
        std::uint64_t tag = 0;  // 0: free
        Entry entry{};
    };

    explicit BoundedMemo(std::size_t first_slots = 1024, std::size_t most_slots = std::size_t(1) << 16,
                         std::size_t probes = 16)
        : slots_(first_slots), most_(most_slots), probes_(probes) {}

    // The slot under `tag` whose entry `same(entry)` accepts, else the free slot where such
    // an entry would go (its tag 0), else nullptr.
    template <class Same>
    Slot* find(std::uint64_t tag, const Same& same) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = std::size_t(tag ^ (tag >> 32));
        for (std::size_t k = 0; k < probes_; ++k, ++at) {
            Slot& s = slots_[at & mask];
            if (s.tag == 0 || (s.tag == tag && same(s.entry))) return &s;
        }
        return nullptr;
    }

    // Keeps `entry` under `tag` in `slot`, a free slot find() gave; nothing once full.
    void remember(Slot* slot, std::uint64_t tag, Entry entry) {
        if (full()) return;
        *slot = Slot{tag, std::move(entry)};
        if (++used_ * 2 <= slots_.size() || slots_.size() >= most_) return;
        // Half full: twice the room, every entry placed again.
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        used_ = 0;
        for (Slot& o : old) {
            if (o.tag == 0) continue;
            if (Slot* place = find(o.tag, [](const Entry&) { return false; })) {
                *place = std::move(o);
                ++used_;
            }
        }
    }

    bool full() const { return slots_.size() >= most_ && used_ * 2 >= slots_.size(); }

private:
    std::vector<Slot> slots_;
    std::size_t most_, probes_;
    std::size_t used_ = 0;
};

}  // namespace quorin::plugin_engine
