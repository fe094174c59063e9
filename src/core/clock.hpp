// Time as the program reads it. Local dates and hours come from SQLite's date functions
// with the 'localtime' modifier, applied to the clock's current instant, so a test can
// replace the clock and still get the system's own time-zone rules.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin::core {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch.
    virtual std::int64_t now_ms() const = 0;
    // Sleeps for `ms` of this clock's time; returns early (false) when `stop` is set.
    virtual bool sleep_ms(std::int64_t ms, const bool* stop = nullptr) const;
};

class SystemClock final : public Clock {
public:
    std::int64_t now_ms() const override;
};

// The process-wide clock (the system clock unless a test installed another).
const Clock& clock();
void set_clock(const Clock* c);  // nullptr restores the system clock

// Today's local date "YYYY-MM-DD" from SQLite (fresh in-memory database); "" on failure.
std::string today_local();
std::string today_local(const Clock& c);
// Local "YYYY-MM-DD HH:MM:SS" (datetime(...,'localtime')); "" on failure.
std::string now_local_datetime(const Clock& c);
// Local hour 0..23; -1 on failure.
int local_hour(const Clock& c);
// UTC time with milliseconds and a trailing "Z": "2025-03-07T08:01:02.345Z".
std::string utc_iso_ms(std::int64_t epoch_ms);
// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, with no dependence on
// the machine's zone. No field is range-checked: text from outside reaches it as read, so
// the arithmetic wraps around in 64 bits rather than overflow.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// The portal dates its lines and bills in China Standard Time (UTC+8, no daylight saving),
// so its calendar (which month is current, when a month has ended, the cut-off day of the
// current month's estimates) is reckoned there whatever the machine's zone. The schedule's
// slots and the times shown to the user stay the machine's local time (above).
inline constexpr std::int64_t kPortalUtcOffsetSeconds = 8 * 3600;
inline constexpr const char* kPortalUtcOffsetText = "+08:00";
// The portal's date "YYYY-MM-DD" and time "YYYY-MM-DD HH:MM:SS" at the clock's instant.
std::string portal_today(const Clock& c);
std::string portal_now_datetime(const Clock& c);
// The time a record of the portal's calendar is stored with (fetch-log written times): the
// portal's time with its offset, "YYYY-MM-DD HH:MM:SS+08:00", so it keeps its meaning
// when the folder is opened in another zone.
std::string stored_time_now(const Clock& c);
// A stored time "YYYY-MM-DD HH:MM:SS" with an optional offset ("+08:00", "-0700", "Z") as
// the portal's time "YYYY-MM-DD HH:MM:SS"; a time without an offset was written before
// times carried one and is read as the portal's. Nothing for any other text.
std::optional<std::string> portal_time_of(std::string_view stored);

// The n (year text, month) pairs from the current month backwards, newest first; without
// `today`, from the portal's current month.
std::vector<std::pair<std::string, int>> recent_months(std::int64_t n);
std::vector<std::pair<std::string, int>> recent_months(std::int64_t n, const std::string& today);

}  // namespace quorin::core
