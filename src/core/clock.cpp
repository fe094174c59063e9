#include "core/clock.hpp"

#include <atomic>
#include <ctime>
#include <thread>

#include "core/db.hpp"
#include "core/period.hpp"

namespace quorin::core {

bool Clock::sleep_ms(std::int64_t ms, const bool* stop) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (stop && *stop) return false;
        auto left = deadline - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
    return !(stop && *stop);
}

std::int64_t SystemClock::now_ms() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

static SystemClock g_system_clock;
static std::atomic<const Clock*> g_clock{&g_system_clock};

const Clock& clock() { return *g_clock.load(); }
void set_clock(const Clock* c) { g_clock.store(c ? c : &g_system_clock); }

// Runs "SELECT <fn>(?1, 'unixepoch', 'localtime')" on a fresh in-memory database.
static std::string sqlite_local(const Clock& c, const char* sql) {
    try {
        auto conn = Connection::open_memory();
        Stmt st(conn, sql);
        st.bind(1, c.now_ms() / 1000);
        if (!st.step()) return "";
        auto v = st.opt_text(0);
        return v ? *v : "";
    } catch (...) {
        return "";
    }
}

std::string today_local(const Clock& c) { return sqlite_local(c, "SELECT date(?1, 'unixepoch', 'localtime')"); }
std::string today_local() { return today_local(clock()); }
std::string now_local_datetime(const Clock& c) {
    return sqlite_local(c, "SELECT datetime(?1, 'unixepoch', 'localtime')");
}
int local_hour(const Clock& c) {
    auto h = sqlite_local(c, "SELECT strftime('%H', ?1, 'unixepoch', 'localtime')");
    if (h.size() != 2) return -1;
    return (h[0] - '0') * 10 + (h[1] - '0');
}

std::string utc_iso_ms(std::int64_t epoch_ms) {
    std::time_t secs = static_cast<std::time_t>(epoch_ms / 1000);
    int ms = static_cast<int>(epoch_ms % 1000);
    if (ms < 0) { ms += 1000; --secs; }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];  // room for any year the int fields can hold
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

std::vector<std::pair<std::string, int>> recent_months(std::int64_t n, const std::string& today) {
    std::vector<std::pair<std::string, int>> out;
    if (today.size() < 8 || n <= 0) return out;
    auto current = parse_period_label(today.substr(0, 7));
    if (!current) return out;
    for (std::int64_t i = 0; i < n; ++i) {
        // Months further back than any real request would ask for stop the list early
        // instead of looping for a huge n.
        if (i > 12 * 10000) break;
        auto month = add_months(*current, -i);
        if (!month) break;
        out.emplace_back(month->y, static_cast<int>(month->mo));
    }
    return out;
}

std::vector<std::pair<std::string, int>> recent_months(std::int64_t n) { return recent_months(n, today_local()); }

}  // namespace quorin::core
