#include "lan_sync/sync_data.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/paths.hpp"
#include "lan_sync/import_items.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "records/customers.hpp"
#include "records/identity.hpp"
#include "records/regions.hpp"
#include "sales/master_copy.hpp"

namespace quorin::lan_sync {

Result<std::shared_ptr<core::Connection>> open_sync_db() {
    try {
        return std::make_shared<core::Connection>(core::Connection::open(core::db_path()));
    } catch (const core::DbError& e) {
        return core::db_failure_text(e);
    }
}

namespace {

// A column's text; NULL, other value classes and invalid UTF-8 give `fallback`.
std::string column_text(const core::Stmt& st, int i, const std::string& fallback = "") {
    auto v = st.opt_text(i);
    if (!v || !core::is_valid_utf8(*v)) return fallback;
    return *v;
}

bool item_has(const json& item, const char* key) { return item.is_object() && item.contains(key); }

}  // namespace

struct SyncReader::Open {
    core::Connection conn;
    dev_t device = 0;
    ino_t inode = 0;
    std::optional<core::Stmt> data_version, customers, series;
};

SyncReader::SyncReader() = default;
SyncReader::~SyncReader() = default;
void SyncReader::close() { open_.reset(); }

namespace {

// Resets a statement however its use ends, so no read lock outlives the call.
struct ResetOnExit {
    core::Stmt& st;
    ~ResetOnExit() { st.reset(); }
};

}  // namespace

Result<SyncReader::Open*> SyncReader::ensure_open() {
    std::string path = core::db_path().string();
    struct stat now {};
    bool exists = ::stat(path.c_str(), &now) == 0;
    // A database replaced by rename (a restore) is another file: read the new one.
    if (open_ && (!exists || now.st_dev != open_->device || now.st_ino != open_->inode)) open_.reset();
    if (!open_) {
        try {
            auto conn = core::Connection::open(path);
            struct stat opened {};
            if (::stat(path.c_str(), &opened) != 0) return core::db_failure_text(core::DbError(SQLITE_CANTOPEN, "unable to open database file"));
            open_ = std::make_unique<Open>(Open{std::move(conn), opened.st_dev, opened.st_ino, {}, {}, {}});
            ++openings_;
        } catch (const core::DbError& e) {
            return core::db_failure_text(e);
        }
    }
    return open_.get();
}

Result<SyncReader::Version> SyncReader::version() {
    auto opened = ensure_open();
    if (auto* err = std::get_if<std::string>(&opened)) return *err;
    Open& o = *std::get<Open*>(opened);
    try {
        if (!o.data_version) o.data_version.emplace(o.conn, "PRAGMA data_version");
        ResetOnExit guard{*o.data_version};
        if (!o.data_version->step()) return core::db_failure_text(core::DbError(SQLITE_ERROR, "no data version"));
        return Version{openings_, o.data_version->int64(0)};
    } catch (const core::DbError& e) {
        o.data_version.reset();
        return core::db_failure_text(e);
    }
}

std::optional<std::string> SyncReader::read_lists(const std::function<void(int list, json item)>& each) {
    auto opened = ensure_open();
    if (auto* err = std::get_if<std::string>(&opened)) return *err;
    Open& o = *std::get<Open*>(opened);
    try {
        // Both lists come from one read transaction, so they belong to the same moment.
        core::Tx tx(o.conn, "BEGIN");
        if (!o.customers)
            o.customers.emplace(
                o.conn,
                "SELECT name, alias, district, account, credential, brand, updated_at FROM customers "
                "WHERE account IS NOT NULL AND account != '' AND credential IS NOT NULL AND credential != '' "
                "ORDER BY id");
        if (!o.series) o.series.emplace(o.conn, "SELECT material, series, l1 FROM product_series ORDER BY id");
        {
            core::Stmt& c = *o.customers;
            ResetOnExit guard{c};
            while (c.step()) {
                each(0, {{"name", column_text(c, 0)},
                         {"alias", column_text(c, 1)},
                         {"district", column_text(c, 2)},
                         {"account", column_text(c, 3)},
                         {"credential", column_text(c, 4)},
                         {"brand", column_text(c, 5, core::kDefaultBrand)},
                         {"updatedAt", column_text(c, 6)}});
            }
        }
        {
            core::Stmt& s = *o.series;
            ResetOnExit guard{s};
            while (s.step())
                each(1, {{"material", column_text(s, 0)}, {"series", column_text(s, 1)}, {"l1", column_text(s, 2)}});
        }
        tx.commit();
        return std::nullopt;
    } catch (const core::DbError& e) {
        // A table dropped or changed: prepare again next time.
        o.customers.reset();
        o.series.reset();
        return core::db_failure_text(e);
    }
}

std::optional<std::string> SyncReader::export_text(std::string& text) {
    // Written item by item: a register of many thousand customers never stands in memory
    // as a tree of values, only as the text. The keys come in the order a whole-tree dump
    // would write them (sorted), so the text is the same.
    text += "{\"credentials\":[";
    int current = 0;
    bool first = true;
    auto err = read_lists([&](int list, json item) {
        if (list != current) {
            text += "],\"productSeries\":[";
            current = list;
            first = true;
        }
        if (!first) text += ',';
        first = false;
        text += core::to_json_text(item);
    });
    if (err) return err;
    if (current == 0) text += "],\"productSeries\":[";
    text += "]}";
    return std::nullopt;
}

std::string stored_credential(const std::string& received) {
    std::string plain = received;
    if (auto decoded = core::base64_decode(received); decoded && core::is_valid_utf8(*decoded.bytes))
        plain = *decoded.bytes;
    return plain.empty() ? std::string() : core::base64_encode(plain);
}

namespace {

// The columns an update of a stored customer sets, as bits of Incoming::sets.
enum : unsigned {
    kSetsName = 1,
    kSetsAlias = 2,
    kSetsDistrict = 4,
    kSetsCredential = 8,
    kSetsBrand = 16,
    kSetsStatus = 32,
};

// The fields an item is read for (the others are ignored).
constexpr std::string_view kItemFields[] = {"name",       "alias", "district", "account",
                                            "credential", "brand", "status",   "balance"};

// One received account (or one item without an account), read and checked before the
// database is touched. Later items of the same account are folded into the first.
// Its texts are packed into one string: a 4 MiB body holds some 200,000 small items, and
// a string object a column (as in records::CustomerAdd) costs some 300 bytes an item
// however short the texts are. A brand or status not given stays empty here and takes
// its default only when the customer is added.
struct Incoming {
    enum Field : unsigned { kName, kAlias, kDistrict, kAccount, kCredential, kBrand, kStatus, kFields };
    using Texts = std::array<std::string, kFields>;

    std::string packed;                           // the fields one after another
    std::array<std::uint32_t, kFields> ends{};    // where each field ends in `packed`
    double balance = 0;
    unsigned sets = 0;         // the columns an update changes, to their values here
    bool stamped = false;      // a later item of the same account updated it
    std::int64_t items = 1;    // the items folded into it

    std::string_view text(Field f) const {
        const std::uint32_t from = f == 0 ? 0 : ends[f - 1];
        return std::string_view(packed).substr(from, ends[f] - from);
    }
    Texts texts() const {
        Texts out;
        for (unsigned f = 0; f < kFields; ++f) out[f] = text(Field(f));
        return out;
    }
    void pack(const Texts& texts) {
        std::string joined;
        for (unsigned f = 0; f < kFields; ++f) {
            joined += texts[f];
            ends[f] = static_cast<std::uint32_t>(joined.size());
        }
        joined.shrink_to_fit();
        packed = std::move(joined);
    }
    // What adding it stores.
    records::CustomerAdd add() const {
        records::CustomerAdd add;
        add.name = text(kName);
        add.alias = text(kAlias);
        add.district = text(kDistrict);
        add.account = text(kAccount);
        add.credential = text(kCredential);
        add.brand = text(kBrand).empty() ? std::string(core::kDefaultBrand) : std::string(text(kBrand));
        add.status = text(kStatus).empty() ? std::string("正常") : std::string(text(kStatus));
        add.balance = balance;
        add.stamped = stamped;
        return add;
    }
};

// Fills `in` (fresh) from one received item.
void read_item(const json& item, Incoming& in) {
    Incoming::Texts t;
    t[Incoming::kAccount] = records::identity_text(core::member(item, "account"));
    t[Incoming::kName] = records::identity_text(core::member(item, "name"));
    t[Incoming::kAlias] = records::identity_text(core::member(item, "alias"));
    t[Incoming::kDistrict] = records::identity_text(core::member(item, "district"));
    t[Incoming::kCredential] = stored_credential(core::text_or_empty(core::member(item, "credential")));
    t[Incoming::kBrand] = core::text_or_empty(core::member(item, "brand"));
    t[Incoming::kStatus] = core::clean_name(core::text_or_empty(core::member(item, "status")));
    if (item.is_object())
        if (auto it = item.find("balance"); it != item.end() && it->is_number()) in.balance = it->get<double>();
    if (!t[Incoming::kName].empty()) in.sets |= kSetsName;
    if (item_has(item, "alias")) in.sets |= kSetsAlias;
    if (item_has(item, "district")) in.sets |= kSetsDistrict;
    if (!t[Incoming::kCredential].empty()) in.sets |= kSetsCredential;
    if (!t[Incoming::kBrand].empty()) in.sets |= kSetsBrand;
    if (!t[Incoming::kStatus].empty()) in.sets |= kSetsStatus;
    in.pack(t);
}

// A later item of the same account updates what the earlier ones wrote: the customer
// ends up with the first item's values overlaid by every later item's updated columns,
// and its change time set.
void fold(Incoming& first, const Incoming& later) {
    Incoming::Texts t = first.texts();
    auto take = [&](unsigned bit, Incoming::Field f) {
        if (later.sets & bit) t[f] = later.text(f);
    };
    if (later.text(Incoming::kName) != first.text(Incoming::kName)) take(kSetsName, Incoming::kName);
    take(kSetsAlias, Incoming::kAlias);
    take(kSetsDistrict, Incoming::kDistrict);
    take(kSetsCredential, Incoming::kCredential);
    take(kSetsBrand, Incoming::kBrand);
    take(kSetsStatus, Incoming::kStatus);
    first.pack(t);
    first.sets |= later.sets;
    first.stamped = true;
    ++first.items;
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// An account (or a name) of the request to its place in the list of received items.
using KeyPlaces = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;

std::int64_t data_version(core::Connection& conn) {
    core::Stmt st(conn, "PRAGMA data_version");
    return st.step() ? st.int64(0) : 0;
}

// What one received account does to its register row.
struct Target {
    std::int64_t id = 0;
    bool renames = false;       // the item's name is another name than the row's
    bool gives_account = false; // the row had no account and takes the item's
};

records::CustomerChange change_of(const Incoming& in, const Target& t) {
    auto given = [&](unsigned bit, Incoming::Field f) {
        return in.sets & bit ? std::optional<std::string>(in.text(f)) : std::nullopt;
    };
    records::CustomerChange c;
    c.id = t.id;
    if (t.renames) c.name = std::string(in.text(Incoming::kName));
    c.alias = given(kSetsAlias, Incoming::kAlias);
    c.district = given(kSetsDistrict, Incoming::kDistrict);
    c.credential = given(kSetsCredential, Incoming::kCredential);
    c.brand = given(kSetsBrand, Incoming::kBrand);
    c.status = given(kSetsStatus, Incoming::kStatus);
    if (t.gives_account) c.account = std::string(in.text(Incoming::kAccount));
    return c;
}

// Matches every received account against the register as it is now and stages it as a
// change of its row or as an add, and counts them; or says why the import would make two
// rows share a name or an account (then nothing is staged that apply() may write).
// An item with an account is the row of that account, or else the row of its name that
// has no account yet (which takes the account); one without is the row of its name
// (compared without surrounding white space), whether that has an account or not. Two
// items that come to one row are one change.
std::optional<std::string> plan(core::Connection& conn, records::CustomerBatch& batch,
                                const std::deque<Incoming>& received, ImportCounts& counts) {
    records::Register reg = records::Register::read(conn);
    std::vector<const Incoming*> items;  // one a row: a received item, or items folded into one
    std::vector<Incoming*> folded_at;    // the folded copy of items[k], once there is one
    std::deque<Incoming> folded;
    std::vector<Target> targets;
    std::unordered_map<std::int64_t, std::size_t> item_of;  // row id -> its item
    items.reserve(received.size());
    folded_at.reserve(received.size());
    item_of.reserve(received.size());
    targets.reserve(received.size());
    for (const Incoming& in : received) {
        const std::string account(in.text(Incoming::kAccount));
        const std::string_view name = in.text(Incoming::kName);
        std::optional<std::int64_t> id = account.empty() ? reg.by_name(name) : reg.by_account(account);
        bool gives_account = false;
        if (!id && !account.empty()) {
            if (auto named = reg.by_name(name); named && core::clean_name(reg.find(*named)->account).empty()) {
                id = named;
                gives_account = true;
            }
        }
        records::Identity now = id ? *reg.find(*id) : records::Identity{reg.new_id(), {}, {}, {}};
        const bool renames = (in.sets & kSetsName) && name != core::clean_name(now.name);
        if (!id || renames) now.name = name;
        if (in.sets & kSetsAlias) now.alias = in.text(Incoming::kAlias);
        if (!account.empty()) now.account = account;
        reg.put(now);
        if (auto seen = item_of.find(now.id); seen != item_of.end()) {
            Target& t = targets[seen->second];
            t.renames = t.renames || renames;
            t.gives_account = t.gives_account || gives_account;
            const std::size_t k = seen->second;
            if (!folded_at[k]) items[k] = folded_at[k] = &folded.emplace_back(*items[k]);
            fold(*folded_at[k], in);
            continue;
        }
        item_of.emplace(now.id, items.size());
        items.push_back(&in);
        folded_at.push_back(nullptr);
        targets.push_back({now.id, renames, gives_account});
    }
    // A row the import would leave with an account and no name: its reads could be
    // stored under no name.
    for (const Target& t : targets)
        if (auto why = records::nameless_refusal(*reg.find(t.id)))
            return "账号 " + reg.find(t.id)->account + "：" + *why + "，未保存";
    if (auto clash = reg.clash()) return clash->reason + "，未保存";
    if (auto clash = reg.history_clash(conn)) return clash->reason + "，未保存";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Incoming& in = *items[i];
        if (!reg.is_new(targets[i].id)) {
            batch.change(change_of(in, targets[i]));
            counts.updated += in.items;
        } else {
            batch.add(in.add());
            counts.added += 1;
            counts.updated += in.items - 1;  // the later items of a new account update it
        }
    }
    return std::nullopt;
}

// Reads the body's items into `received`, one entry per account received (or per name,
// for items without an account), later items of one folded into the first. Answers how
// many items the list held; the body's refusal; or the refusal of the first item that
// cannot be stored as it came (a field of another type, nobody named), before the
// database: nothing of a phone's list is dropped or stored in part without a word.
std::variant<std::int64_t, std::string, BodyRefused> read_received(std::string_view body,
                                                                    std::deque<Incoming>& received) {
    // Only the object the phone sends is taken: anything else told "已接收 0 条" would
    // read as a sync that worked, and texts that are not UTF-8 would be stored garbled.
    if (!core::is_valid_utf8(body)) return BodyRefused{"同步数据含有无效的 UTF-8 文字，未导入任何数据"};
    KeyPlaces accounts, names;
    std::optional<std::string> item_failure;
    // Each item is read as the body is parsed and let go: what stays is one entry per
    // account or name received, never a tree of the whole body.
    auto read = read_import_items(body, kItemFields, [&](json& item, std::size_t place) {
        const auto refuse = [&](const std::string& why) {
            item_failure = "导入失败：第 " + std::to_string(place) + " 条：" + why + "，未保存";
            return false;
        };
        if (auto why = records::fields_refusal(item, kItemFields)) return refuse(*why);
        // An item that stays no entry of its own is taken off again.
        Incoming& in = received.emplace_back();
        read_item(item, in);
        // A status the register does not know would show in the list as one it does.
        if (const auto status = in.text(Incoming::kStatus); !status.empty() && !records::is_known_status(status)) {
            received.pop_back();
            return refuse(records::kUnknownStatus);
        }
        // Without an account an item is the customer of its name: a phone syncing it
        // again adds no second one.
        const bool has_account = !in.text(Incoming::kAccount).empty();
        const std::string key(in.text(has_account ? Incoming::kAccount : Incoming::kName));
        if (key.empty()) {
            received.pop_back();
            return refuse(records::kNeitherNameNorAccount);
        }
        KeyPlaces& keys = has_account ? accounts : names;
        if (auto [at, fresh] = keys.try_emplace(key, received.size() - 1); !fresh) {
            fold(received[at->second], in);
            received.pop_back();
        }
        return true;
    });
    if (read.refused) return BodyRefused{*read.refused};
    if (item_failure) return *item_failure;
    return static_cast<std::int64_t>(read.items);
}

// Stores the received accounts in one transaction on a connection of the import's own,
// matched against the register as it is when the write lock is held, and rewrites the
// workbook when a history moved to a new name. Answers the counts (without `received`),
// or why nothing was stored, in the phone's words ("导入失败：…").
std::variant<ImportCounts, std::string> store_received(const std::deque<Incoming>& received,
                                                       std::shared_ptr<core::DatabaseState> database) {
    // The phone shows the text as it comes: it says first that the import failed.
    const auto failed = [](const std::string& why) { return "导入失败：" + why; };
    auto opened = open_sync_db();
    if (auto* err = std::get_if<std::string>(&opened)) return failed(*err);
    core::Connection& conn = *std::get<0>(opened);
    conn.share_state(std::move(database));
    ImportCounts counts;
    try {
        records::CustomerBatch batch(conn);
        // Matched and staged against the register as it is now, before the write lock:
        // another writer waits only for the writing itself. The data version tells
        // whether anyone committed in between; then the matching is done again under
        // the lock, so an account added or removed meanwhile is still judged rightly.
        std::int64_t seen_version = 0;
        std::optional<std::string> refused;
        {
            // Staging writes the temporary tables alone, inside this read.
            core::Tx read(conn);
            seen_version = data_version(conn);
            refused = plan(conn, batch, received, counts);
            read.commit();
        }
        core::Tx tx(conn, "BEGIN IMMEDIATE");
        if (data_version(conn) != seen_version) {
            batch.clear();
            counts = ImportCounts{};
            refused = plan(conn, batch, received, counts);
        }
        if (refused) return failed(*refused);
        const bool renamed = batch.apply();
        tx.commit();
        // The phone's import is stored whatever the workbook does; a rewrite that fails is
        // said in the reply, and the next start or write writes the workbook again.
        if (renamed)
            if (auto stale = sales::refresh_sales_master(conn)) counts.copy_failure = *stale;
    } catch (const core::DbError& e) {
        return failed(core::db_failure_text(e));
    }
    return counts;
}

}  // namespace

std::variant<ImportCounts, std::string, BodyRefused> import_sync_credentials(
    std::string_view body, std::shared_ptr<core::DatabaseState> database) {
    // A deque: a vector's spare room and its copy while growing would double the cost of
    // a large list.
    std::deque<Incoming> received;
    auto read = read_received(body, received);
    if (auto* refused = std::get_if<BodyRefused>(&read)) return std::move(*refused);
    if (auto* failure = std::get_if<std::string>(&read)) return std::move(*failure);
    auto stored = store_received(received, std::move(database));
    if (auto* failure = std::get_if<std::string>(&stored)) return std::move(*failure);
    ImportCounts counts = std::get<ImportCounts>(std::move(stored));
    counts.received = std::get<std::int64_t>(read);
    return counts;
}

}  // namespace quorin::lan_sync
