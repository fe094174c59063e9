// How each dealer's latest reads of its months went, judged one way for every view and
// report: the fetch-log entry of the dealer's register name with its current account (an
// entry older than accounts counts for its name; a dealer without an account has its
// name's), a failure the log could not take standing over the entry it would replace.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db.hpp"

namespace quorin::sales {

// The latest read of one kind: "ok", "no_data", "fail" or empty (never read); a failure's
// reason; and when the lines the store still holds of the month were read (the portal's
// time "YYYY-MM-DD HH:MM"), kept across later reads that stored nothing.
struct KindRead {
    std::string status, reason;
    std::optional<std::string> stored_at;
};
struct MonthRead {
    KindRead sale, invoice;
};

// (register name, month) -> its reads, for `months` (every month when none) and only the
// dealer `customer` when given (a name as the register stores it, trimmed).
std::map<std::pair<std::string, std::string>, MonthRead> latest_reads(core::Connection& conn,
                                                                      const std::optional<std::vector<std::string>>& months,
                                                                      const std::optional<std::string>& customer);

// What a figure read before a later failed read says beside it: "截至 12-03 08:30；之后抓取失败：
// 登录失败：账号或密码错误", or without a known time "之前读取的数据；之后抓取失败：…".
std::string not_current_text(const KindRead& read);

}  // namespace quorin::sales
