// Who a register row is: its name (the key of the dealer's history in every other table,
// compared without surrounding white space), its alias (the portal's short name, which a
// crawl maps onto the name) and its account (its identity on the portal). Two rows sharing
// any of them would overwrite or double each other's figures, so every writer of the
// register plans its rows here and refuses a write that would make two rows share one.
// Rows an older folder already holds twice are left as they are: only what a write
// changes is judged.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::records {

// The most characters a customer text holds; a longer one is refused, not stored.
inline constexpr std::size_t kMaxCustomerTextChars = 1000;

// The writable customer fields, with the label the user knows them by. A text sent for
// one of the number fields is stored as text by db_update, so it is judged as text too.
struct FieldLabel {
    std::string_view key, label;
};
inline constexpr FieldLabel kFieldLabels[] = {
    {"name", "送达方描述"},  {"alias", "客户简称"},       {"district", "区域"},
    {"owner", "负责人"},     {"status", "状态"},          {"account", "客户账号"},
    {"credential", "登录密码"}, {"contact_name", "客户姓名"}, {"contact_info", "联系方式"},
    {"brand", "所属品牌"},   {"orders", "订单数"},        {"kg", "重量"},
    {"amt", "金额"},         {"balance", "余额"},
};

// Why `text` cannot be stored as the field `label`: it holds a NUL, or more than
// kMaxCustomerTextChars characters. Nothing when it can.
std::optional<std::string> text_refusal(std::string_view label, std::string_view text);

// Why the customer fields of a payload object cannot be stored: a name or account given as
// anything but text (null, a number, a list: it would store a customer without the key
// its history is kept under), or a text that text_refusal refuses. Only the keys present
// are judged; the other fields keep their own lenient reading.
std::optional<std::string> fields_refusal(const json& fields);

struct Identity {
    std::int64_t id = 0;
    std::string name, alias, account;
};

// The register's identities in memory, indexed for the lookups of a write.
class Register {
public:
    // Every row of `customers` (NULL reads as the empty text). Throws core::DbError.
    static Register read(core::Connection& conn);

    const Identity* find(std::int64_t id) const;
    // The lowest id whose account equals `account` exactly.
    std::optional<std::int64_t> by_account(const std::string& account) const;
    // The lowest id whose name equals `name`, both without surrounding white space.
    std::optional<std::int64_t> by_name(std::string_view name) const;

    // An id for a row a write adds, above every stored one.
    std::int64_t new_id() { return next_new_++; }
    bool is_new(std::int64_t id) const { return id >= kFirstNewId; }

    // Records `row` as the write leaves it (replacing the row of its id). The first put of
    // a stored row keeps what it was, for clash() and renames().
    void put(const Identity& row);

    // Why the rows the write changed would share a name, an alias-as-name or an account
    // with another row: the reason for the first of them in the order they were put, with
    // the id it is about. Judged on the register as the whole write leaves it, so rows
    // that swap names pass; only the identity fields a row changes are judged.
    struct Clash {
        std::int64_t id;
        std::string reason;
    };
    std::optional<Clash> clash() const;

    // The stored rows the write gave another name: (id, name before, name after).
    struct Renamed {
        std::int64_t id;
        std::string from, to;
    };
    std::vector<Renamed> renames() const;

private:
    static constexpr std::int64_t kFirstNewId = std::int64_t(1) << 62;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // A key (a trimmed name, a trimmed alias, an account) to the rows that carry it: one
    // entry a row, looked up without copying the key.
    using Index = std::unordered_multimap<std::string, std::int64_t, TextHash, std::equal_to<>>;
    static std::optional<std::int64_t> lowest_other(const Index& index, std::string_view key, std::int64_t self);
    void index(const Identity& row, bool add);
    std::optional<std::string> clash_of(const Identity& now, const Identity* before) const;

    std::unordered_map<std::int64_t, Identity> rows_;
    Index names_, aliases_, accounts_;
    std::vector<std::int64_t> changed_;                    // in the order first put
    std::unordered_map<std::int64_t, Identity> before_;    // stored rows as they were
    std::int64_t next_new_ = kFirstNewId;
};

}  // namespace quorin::records
