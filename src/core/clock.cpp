/*
 * Supplies the current time from a replaceable clock and turns epoch counts into date text and
 * back. Local dates come from SQLite's 'localtime', so they follow the machine's zone, while
 * portal times add a fixed offset to UTC and use integer calendar arithmetic, so they do not.
 * Stored timestamps with a zone go through the same arithmetic in both directions. The text
 * helpers report failure by an empty string, -1 or nullopt rather than an exception.
 */
#include "core/clock.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

#include "core/db.hpp"
#include "core/period.hpp"

namespace quorin::core {

// Sleeps in slices of at most 50 ms so that a raised `stop` is noticed soon; false means stopped.
// The steady clock keeps the deadline right when the system time is changed.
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
// Null brings the system clock back. Only the pointer is kept, so the caller's clock must outlive
// its use here.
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
        // Any failure becomes "", which callers must take as "date unknown".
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
    // Anything but two characters, such as the empty text of a failed query, gives -1; "07" gives
    // 7.
    if (h.size() != 2) return -1;
    return (h[0] - '0') * 10 + (h[1] - '0');
}

std::string utc_iso_ms(std::int64_t epoch_ms) {
    std::time_t secs = static_cast<std::time_t>(epoch_ms / 1000);
    int ms = static_cast<int>(epoch_ms % 1000);
    // Division truncates toward zero, so times before 1970 borrow a second: -1 ms becomes second
    // -1 and 999 ms, printed as 1969-12-31T23:59:59.999Z.
    if (ms < 0) { ms += 1000; --secs; }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];  // room for any year the int fields can hold
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

// H. Hinnant's algorithms, both ways: exact for every year the program can meet.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Sums and products go through unsigned, where overflow wraps instead of being undefined as it
    // is for signed integers.
    auto u = [](std::int64_t x) { return static_cast<std::uint64_t>(x); };
    auto s = [](std::uint64_t x) { return static_cast<std::int64_t>(x); };
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and the
    // result is 0.
    std::int64_t y = month < 3 ? s(u(year) - 1) : year;
    std::int64_t era = y / 400 - (y % 400 < 0 ? 1 : 0);  // rounded toward minus infinity
    std::int64_t yoe = s(u(y) - u(era) * 400u);
    std::int64_t mp = s(u(month) + 9u) % 12;
    std::int64_t doy = s(u(s(u(153) * u(mp) + 2u) / 5) + u(day) - 1u);
    std::int64_t doe = s(u(yoe) * 365u + u(yoe / 4) - u(yoe / 100) + u(doy));
    return s(u(era) * 146097u + u(doe) - 719468u);
}

namespace {

// "YYYY-MM-DD HH:MM:SS" of seconds since 1970-01-01 00:00:00.
std::string civil_text(std::int64_t seconds) {
    // Rounds down so that `rest` stays within 0 to 86399: second -1 is day -1 with rest 86399, or
    // 1969-12-31 23:59:59.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    std::int64_t rest = seconds - days * 86400;
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    // The corrections take out leap days before dividing by 365; the last day of an era, doe
    // 146096, yields year 399 and not 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a March-based year, so the calendar year is one higher.
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    char buf[128];  // room for any six numbers, so the compiler can see nothing is cut
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return buf;
}

// Rounds down for negative values too: -1 ms is second -1, and -1000 ms is also second -1.
std::int64_t floor_seconds(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

// On false, `out` may already be changed and must not be used.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::string portal_now_datetime(const Clock& c) { return civil_text(floor_seconds(c.now_ms()) + kPortalUtcOffsetSeconds); }
std::string portal_today(const Clock& c) { return portal_now_datetime(c).substr(0, 10); }
std::string stored_time_now(const Clock& c) { return portal_now_datetime(c) + kPortalUtcOffsetText; }

// Without a zone the text is taken as portal time already and only a 'T' is replaced; with one, it
// is converted.
std::optional<std::string> portal_time_of(std::string_view stored) {
    int y, mo, d, h, mi, s;
    // The length test comes first because the fixed positions after it are indexed unchecked.
    if (stored.size() < 19 || !digits(stored, 0, 4, y) || stored[4] != '-' || !digits(stored, 5, 2, mo) ||
        stored[7] != '-' || !digits(stored, 8, 2, d) || (stored[10] != ' ' && stored[10] != 'T') ||
        !digits(stored, 11, 2, h) || stored[13] != ':' || !digits(stored, 14, 2, mi) || stored[16] != ':' ||
        !digits(stored, 17, 2, s) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    std::string_view zone = stored.substr(19);
    // Fractions of a second are kept out of the comparison.
    if (!zone.empty() && zone[0] == '.') {
        std::size_t i = 1;
        while (i < zone.size() && zone[i] >= '0' && zone[i] <= '9') ++i;
        zone.remove_prefix(i);
    }
    const std::string wall = std::string(stored.substr(0, 10)) + " " + std::string(stored.substr(11, 8));
    if (zone.empty()) return wall;
    std::int64_t offset = 0;
    if (zone == "Z") {
        offset = 0;
    } else {
        int oh, om;
        const bool colon = zone.size() == 6 && zone[3] == ':';
        if ((zone[0] != '+' && zone[0] != '-') || !(colon || zone.size() == 5) || !digits(zone, 1, 2, oh) ||
            !digits(zone, colon ? 4 : 3, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // Both "+08:00" and "+0800" give 28800. Subtracting it below yields UTC, so 00:30 at
        // +08:00 is 16:30 of the previous day.
        offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    }
    const std::int64_t utc = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
    return civil_text(utc + kPortalUtcOffsetSeconds);
}

// Newest first, starting with the month of `today`: 2024-02-10 with n = 3 gives February, January,
// then December 2023. An unusable date or n below 1 gives an empty list.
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

// Uses the portal's date, so the current month changes at portal midnight, whatever the machine's
// zone.
std::vector<std::pair<std::string, int>> recent_months(std::int64_t n) { return recent_months(n, portal_today(clock())); }

}  // namespace quorin::core
