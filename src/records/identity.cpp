/*
 * Checks customer fields for type and length, and judges edits to the register in memory before
 * anything is stored. Register::read loads the rows and indexes their cleaned names, aliases and
 * accounts; put then lays each planned row over them, keeping the row as first read. Once the puts
 * are done, clash and history_clash report the first conflict and renames lists the names that
 * moved. Cleaned text is what gets compared, and blank text is neither indexed nor matched.
 */
#include "records/identity.hpp"

#include <algorithm>

#include "core/schema.hpp"
#include "core/text.hpp"

namespace quorin::records {

std::optional<std::string> text_refusal(std::string_view label, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::string(label) + "含有空字符（NUL）";
    std::size_t chars = 0;
    // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "正常" is six bytes but
    // counts as 2. A text of exactly kMaxCustomerTextChars passes.
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    if (chars > kMaxCustomerTextChars)
        return std::string(label) + "超过 " + std::to_string(kMaxCustomerTextChars) + " 个字符";
    return std::nullopt;
}

// Empty `keys` means every labelled field is checked. An absent or null field passes, and the
// first refusal in kFieldLabels order is the one answered.
std::optional<std::string> fields_refusal(const json& fields, std::span<const std::string_view> keys) {
    if (!fields.is_object()) return std::nullopt;
    for (const auto& f : kFieldLabels) {
        if (!keys.empty() && std::find(keys.begin(), keys.end(), f.key) == keys.end()) continue;
        auto it = fields.find(std::string(f.key));
        if (it == fields.end() || it->is_null()) continue;
        if (f.number) {
            if (!it->is_number()) return std::string(f.label) + "应为数字";
        } else if (!it->is_string()) {
            return std::string(f.label) + "应为文本";
        } else if (auto why = text_refusal(f.label, it->get_ref<const std::string&>())) {
            return why;
        }
    }
    return std::nullopt;
}

std::string identity_text(const json& value) {
    return value.is_string() ? core::clean_name(value.get_ref<const std::string&>()) : std::string();
}

// A name that cleans to nothing counts as missing; the account only decides which of the two
// messages is given.
std::optional<std::string> nameless_refusal(const Identity& row) {
    if (!core::clean_name(row.name).empty()) return std::nullopt;
    return core::clean_name(row.account).empty() ? kNeitherNameNorAccount : kNeedsName;
}

namespace {

// Rows an older version stored with invisible controls in a name are found by the name
// without them, as every write now stores it.
std::string key_of(std::string_view text) { return core::clean_name(text); }

}  // namespace

// The index may hold several rows under one key, so the lowest id is taken to keep the answer
// independent of the index's order.
std::optional<std::int64_t> Register::lowest_other(const Index& index, std::string_view key, std::int64_t self) {
    std::optional<std::int64_t> lowest;
    auto [from, to] = index.equal_range(key);
    for (auto it = from; it != to; ++it)
        if (it->second != self && (!lowest || it->second < *lowest)) lowest = it->second;
    return lowest;
}

Register Register::read(core::Connection& conn) {
    Register reg;
    {
        // The count only sizes the containers; the block ends this statement before the rows are
        // read.
        core::Stmt count(conn, "SELECT count(*) FROM customers");
        if (count.step()) {
            const auto n = std::size_t(count.int64(0));
            reg.rows_.reserve(n);
            reg.names_.reserve(n);
            reg.accounts_.reserve(n);
        }
    }
    core::Stmt st(conn, "SELECT id, name, alias, account FROM customers ORDER BY id");
    auto text = [&](int i) { return st.column_type(i) == SQLITE_NULL ? std::string() : st.raw_bytes(i); };
    while (st.step()) {
        Identity row{st.int64(0), text(1), text(2), text(3)};
        // Must come before the move below, which would leave the strings empty for indexing.
        reg.index(row, true);
        // These names stay as read while put changes names_, so history_clash can tell a name that
        // was in use at the start.
        if (auto name = key_of(row.name); !name.empty()) reg.stored_names_.emplace(name);
        reg.rows_.emplace(row.id, std::move(row));
    }
    return reg;
}

const Identity* Register::find(std::int64_t id) const {
    auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> Register::by_account(const std::string& account) const {
    const std::string key = key_of(account);
    if (key.empty()) return std::nullopt;
    // Passing -1 as self leaves no stored row out, as long as ids are positive.
    return lowest_other(accounts_, key, -1);
}

std::optional<std::int64_t> Register::by_name(std::string_view name) const {
    const std::string key = key_of(name);
    if (key.empty()) return std::nullopt;
    return lowest_other(names_, key, -1);
}

void Register::index(const Identity& row, bool add) {
    auto apply = [&](Index& index, std::string_view key) {
        if (key.empty()) return;
        if (add) {
            index.emplace(std::string(key), row.id);
            return;
        }
        auto [from, to] = index.equal_range(key);
        for (auto it = from; it != to; ++it)
            if (it->second == row.id) {
                // Only this row's entry goes; another row sharing the key keeps its own.
                index.erase(it);
                return;
            }
    };
    apply(names_, key_of(row.name));
    apply(aliases_, key_of(row.alias));
    apply(accounts_, key_of(row.account));
}

// Adds or replaces a row in memory only. For a row put several times, the first stored state is
// kept: A to B to C leaves A in before_, so renames reports A to C. Each id enters changed_ once.
void Register::put(const Identity& row) {
    auto it = rows_.find(row.id);
    if (it == rows_.end()) {
        changed_.push_back(row.id);
        index(row, true);
        rows_.emplace(row.id, row);
        return;
    }
    const Identity& was = it->second;
    if (was.name == row.name && was.alias == row.alias && was.account == row.account) return;  // nothing to judge
    if (!before_.count(row.id) && !is_new(row.id)) {
        before_.emplace(row.id, it->second);
        changed_.push_back(row.id);
    }
    // The old keys are worked out from the stored row, so they must be removed before it is
    // overwritten, or stale entries would remain and cause false clashes.
    index(it->second, false);
    it->second = row;
    index(row, true);
}

// Judges only keys that differ from the earlier row, so duplicates already stored do not block an
// unrelated edit. A null `before` means a new row, whose keys are all judged. The row's own id is
// left out, so its alias may equal its name.
std::optional<std::string> Register::clash_of(const Identity& now, const Identity* before) const {
    // Who holds it, in the words the user finds the row by.
    auto by_account = [&](std::int64_t id) {
        const Identity* h = find(id);
        return h && !key_of(h->account).empty() ? "（账号 " + std::string(key_of(h->account)) + "）" : std::string();
    };
    auto by_name = [&](std::int64_t id) {
        const Identity* h = find(id);
        if (h && !key_of(h->name).empty()) return "（" + std::string(key_of(h->name)) + "）";
        return by_account(id);
    };
    const std::string name(key_of(now.name)), alias(key_of(now.alias));
    if (!name.empty() && (!before || key_of(before->name) != name)) {
        if (auto other = lowest_other(names_, name, now.id))
            return "客户名称「" + name + "」已被另一条客户记录" + by_account(*other) + "使用";
        if (auto other = lowest_other(aliases_, name, now.id))
            return "客户名称「" + name + "」是另一条客户记录" + by_name(*other) + "的简称";
    }
    // Aliases are compared with names alone, so two rows may share an alias.
    if (!alias.empty() && (!before || key_of(before->alias) != alias)) {
        if (auto other = lowest_other(names_, alias, now.id))
            return "客户简称「" + alias + "」是另一条客户记录" + by_account(*other) + "的名称";
    }
    const std::string account(key_of(now.account));
    if (!account.empty() && (!before || key_of(before->account) != account)) {
        if (auto other = lowest_other(accounts_, account, now.id))
            return "客户账号「" + account + "」已被另一条客户记录" + by_name(*other) + "使用";
    }
    return std::nullopt;
}

// Works on the final state, so the order of puts does not matter: if row 1 goes from A to B and
// row 2 from B to A, neither clashes.
std::optional<Register::Clash> Register::clash() const {
    for (std::int64_t id : changed_) {
        auto was = before_.find(id);
        if (auto why = clash_of(*find(id), was == before_.end() ? nullptr : &was->second)) return Clash{id, *why};
    }
    return std::nullopt;
}

std::optional<Register::Clash> Register::history_clash(core::Connection& conn) const {
    // Only the crawled history: plans, targets and region overrides may be typed for a
    // dealer before it is registered, and are meant to be taken up by its name.
    static constexpr const char* kHistoryTables[] = {"sales", "sales_invoice", "fetch_log"};
    for (std::int64_t id : changed_) {
        auto was = before_.find(id);
        if (was == before_.end()) continue;
        const std::string name(key_of(find(id)->name));
        // A name held by some row at reading is skipped, since its history belongs to that row and
        // not to a deleted customer.
        if (name.empty() || name == key_of(was->second.name) || stored_names_.count(name)) continue;
        for (const char* table : kHistoryTables) {
            // Stays false when the table does not exist, which counts as no history.
            bool held = false;
            core::unless_missing_table([&] {
                core::Stmt st(conn, std::string("SELECT 1 FROM ") + table + " WHERE customer = ?1 LIMIT 1");
                st.bind(1, name);
                held = st.step();
            });
            if (held) return Clash{id, "客户名称「" + name + "」下仍保存着已删除客户的历史数据"};
        }
    }
    return std::nullopt;
}

std::vector<Register::Renamed> Register::renames() const {
    std::vector<Renamed> out;
    for (std::int64_t id : changed_) {
        auto was = before_.find(id);
        if (was == before_.end()) continue;
        const Identity& now = *find(id);
        // Compares the exact text, not the cleaned key, so a change of surrounding white space
        // alone is still listed, though clash_of ignores it.
        if (now.name != was->second.name) out.push_back({id, was->second.name, now.name});
    }
    return out;
}

}  // namespace quorin::records
