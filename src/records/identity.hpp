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
#include <span>
#include <unordered_set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::records {

// The most characters a customer text holds; a longer one is refused, not stored.
inline constexpr std::size_t kMaxCustomerTextChars = 1000;

// The writable customer fields, with the label the user knows them by and whether they
// hold a number (orders, weight, amount, balance) or a text.
struct FieldLabel {
    std::string_view key, label;
    bool number = false;
};
inline constexpr FieldLabel kFieldLabels[] = {
    {"name", "送达方描述"},  {"alias", "客户简称"},       {"district", "区域"},
    {"owner", "负责人"},     {"status", "状态"},          {"account", "客户账号"},
    {"credential", "登录密码"}, {"contact_name", "客户姓名"}, {"contact_info", "联系方式"},
    {"brand", "所属品牌"},   {"orders", "订单数", true},  {"kg", "重量", true},
    {"amt", "金额", true},   {"balance", "余额", true},
};

// Why `text` cannot be stored as the field `label`: it holds a NUL, or more than
// kMaxCustomerTextChars characters. Nothing when it can.
std::optional<std::string> text_refusal(std::string_view label, std::string_view text);

// Why the customer fields of a payload object cannot be stored: a field of another type
// than its own -- a text field given as a number, a list or true ("送达方描述应为文本"), a
// number field given as a text ("余额应为数字") -- or a text that text_refusal refuses.
// Absent or null is the field left empty, never a refusal. Only the fields named in
// `keys` are judged (every writable field when it is empty): a path that reads a few
// fields refuses nothing of the ones it never stores.
std::optional<std::string> fields_refusal(const json& fields, std::span<const std::string_view> keys = {});

// A name, an account, an alias or a region as stored and compared: the text without white
// space at either end (any Unicode space: full-width, no-break, tabs, line breaks) and
// without the invisible controls that turn or hide text (core::clean_name); anything but
// a text is empty.
std::string identity_text(const json& value);

// What a register write says when a row has no name: with an account it still needs one
// (the name is the key of its history), without either it is nobody.
inline constexpr const char* kNeedsName = "请填写送达方描述（客户名称）";
inline constexpr const char* kNeitherNameNorAccount = "请填写客户账号或送达方描述";

struct Identity {
    std::int64_t id = 0;
    std::string name, alias, account;
};

// Why a row as a write leaves it cannot be stored for want of a name: kNeedsName or
// kNeitherNameNorAccount. Nothing when it has a name.
std::optional<std::string> nameless_refusal(const Identity& row);

// The register's identities in memory, indexed for the lookups of a write.
class Register {
public:
    // Every row of `customers` (NULL reads as the empty text). Throws core::DbError.
    static Register read(core::Connection& conn);

    const Identity* find(std::int64_t id) const;
    // The lowest id whose account equals `account`, both without surrounding white space.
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

    // Why a stored row the write renames would take a name that no register row held but
    // under which the store still keeps a history (the rows of a deleted dealer, or those
    // an older version left under an old name): the two histories would become one. A new
    // row may take it (the dealer is added again). Throws core::DbError.
    std::optional<Clash> history_clash(core::Connection& conn) const;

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
    std::unordered_set<std::string> stored_names_;         // trimmed, as read
    std::int64_t next_new_ = kFirstNewId;
};

}  // namespace quorin::records
