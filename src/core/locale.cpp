#include "core/locale.hpp"

namespace quorin::core {

void keep_c_numeric_locale() { ::setlocale(LC_NUMERIC, "C"); }

CNumbersOnThisThread::CNumbersOnThisThread() {
    // The thread's locale as it is, with only its numbers taken from "C".
    locale_t base = ::duplocale(::uselocale(locale_t(nullptr)));
    if (!base) return;
    mine_ = ::newlocale(LC_NUMERIC_MASK, "C", base);
    if (!mine_) {
        ::freelocale(base);
        return;
    }
    previous_ = ::uselocale(mine_);
}

CNumbersOnThisThread::~CNumbersOnThisThread() {
    if (!mine_) return;
    ::uselocale(previous_);
    ::freelocale(mine_);
}

}  // namespace quorin::core
