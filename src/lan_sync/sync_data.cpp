#include "lan_sync/sync_data.hpp"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/paths.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"

namespace quorin::lan_sync {

Result<std::shared_ptr<core::Connection>> open_sync_db() {
    try {
        return std::make_shared<core::Connection>(core::Connection::open(core::db_path()));
    } catch (const core::DbError& e) {
        return std::string(e.what());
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
            if (::stat(path.c_str(), &opened) != 0) return std::string("unable to open database file");
            open_ = std::make_unique<Open>(Open{std::move(conn), opened.st_dev, opened.st_ino, {}, {}, {}});
            ++openings_;
        } catch (const core::DbError& e) {
            return std::string(e.what());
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
        if (!o.data_version->step()) return std::string("no data version");
        return Version{openings_, o.data_version->int64(0)};
    } catch (const core::DbError& e) {
        o.data_version.reset();
        return std::string(e.what());
    }
}

Result<json> SyncReader::export_data() {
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
        json credentials = json::array();
        {
            core::Stmt& c = *o.customers;
            ResetOnExit guard{c};
            while (c.step()) {
                credentials.push_back({{"name", column_text(c, 0)},
                                       {"alias", column_text(c, 1)},
                                       {"district", column_text(c, 2)},
                                       {"account", column_text(c, 3)},
                                       {"credential", column_text(c, 4)},
                                       {"brand", column_text(c, 5, core::kDefaultBrand)},
                                       {"updatedAt", column_text(c, 6)}});
            }
        }
        json series = json::array();
        {
            core::Stmt& s = *o.series;
            ResetOnExit guard{s};
            while (s.step())
                series.push_back(
                    {{"material", column_text(s, 0)}, {"series", column_text(s, 1)}, {"l1", column_text(s, 2)}});
        }
        tx.commit();
        return json{{"credentials", std::move(credentials)}, {"productSeries", std::move(series)}};
    } catch (const core::DbError& e) {
        // A table dropped or changed: prepare again next time.
        o.customers.reset();
        o.series.reset();
        return std::string(e.what());
    }
}

Result<json> export_sync_data() {
    SyncReader reader;
    return reader.export_data();
}

std::optional<std::int64_t> customer_id_by_account(core::Connection& conn, const std::string& account) {
    try {
        core::Stmt st(conn, "SELECT id FROM customers WHERE account = ?1 LIMIT 1");
        st.bind(1, account);
        if (!st.step()) return std::nullopt;
        return st.opt_int64(0);
    } catch (const core::DbError&) {
        return std::nullopt;
    }
}

std::string stored_credential(const std::string& received) {
    std::string plain = received;
    if (auto decoded = core::base64_decode(received); decoded && core::is_valid_utf8(*decoded.bytes))
        plain = *decoded.bytes;
    return plain.empty() ? std::string() : core::base64_encode(plain);
}

namespace {

// One received item, made ready before the write lock is taken so the lock is held only
// for the statements themselves.
struct Incoming {
    std::string account;
    std::vector<std::pair<const char*, std::string>> sets;  // the columns an update changes
    std::string name, alias, district, credential, brand, status;
    double balance = 0;
};

Incoming incoming_item(const json& item) {
    Incoming in;
    in.account = core::text_member(item, "account");
    in.name = core::text_member(item, "name");
    in.alias = core::text_member(item, "alias");
    in.district = core::text_member(item, "district");
    in.credential = stored_credential(core::text_member(item, "credential"));
    in.brand = core::text_member(item, "brand");
    in.status = core::text_member(item, "status");
    if (item.is_object())
        if (auto it = item.find("balance"); it != item.end() && it->is_number()) in.balance = it->get<double>();
    if (!in.name.empty()) in.sets.emplace_back("name", in.name);
    if (item_has(item, "alias")) in.sets.emplace_back("alias", in.alias);
    if (item_has(item, "district")) in.sets.emplace_back("district", in.district);
    if (!in.credential.empty()) in.sets.emplace_back("credential", in.credential);
    if (!in.brand.empty()) in.sets.emplace_back("brand", in.brand);
    if (!in.status.empty()) in.sets.emplace_back("status", in.status);
    return in;
}

// The statements of one import, prepared once: an update differs only in which of its
// six columns it sets, so there are at most 64 shapes.
class ImportWriter {
public:
    explicit ImportWriter(core::Connection& conn)
        : conn_(conn),
          insert_(conn,
                  "INSERT INTO customers (name, alias, district, account, credential, brand, status, balance, "
                  "contact_name, contact_info) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,'','')") {}

    void update(std::int64_t id, const Incoming& in) {
        std::string sql = "UPDATE customers SET ";
        for (const auto& [column, value] : in.sets) sql += std::string(column) + " = ?, ";
        sql += "updated_at = datetime('now', 'localtime') WHERE id = ?";
        auto found = updates_.find(sql);
        if (found == updates_.end()) found = updates_.emplace(sql, std::make_unique<core::Stmt>(conn_, sql)).first;
        core::Stmt& st = *found->second;
        st.reset();
        int i = 1;
        for (const auto& [column, value] : in.sets) st.bind(i++, value);
        st.bind(i, id);
        st.run();
    }

    std::int64_t insert(const Incoming& in) {
        insert_.reset();
        insert_.bind(1, in.name)
            .bind(2, in.alias)
            .bind(3, in.district)
            .bind(4, in.account)
            .bind(5, in.credential)
            .bind(6, in.brand.empty() ? std::string(core::kDefaultBrand) : in.brand)
            .bind(7, in.status.empty() ? std::string("正常") : in.status)
            .bind(8, in.balance);
        insert_.run();
        return conn_.last_insert_rowid();
    }

private:
    core::Connection& conn_;
    core::Stmt insert_;
    std::unordered_map<std::string, std::unique_ptr<core::Stmt>> updates_;
};

// Every account in the register with the first (lowest id) customer holding it, read in
// one pass: a lookup per item would scan the table once per item.
std::unordered_map<std::string, std::int64_t> accounts_index(core::Connection& conn, std::size_t incoming) {
    std::unordered_map<std::string, std::int64_t> index;
    index.reserve(incoming);  // the accounts this import adds, at least
    core::Stmt st(conn, "SELECT id, account FROM customers WHERE account IS NOT NULL AND account != '' ORDER BY id");
    while (st.step()) {
        auto id = st.opt_int64(0);
        auto account = st.opt_text(1);
        if (id && account) index.emplace(std::move(*account), *id);
    }
    return index;
}

}  // namespace

Result<ImportCounts> import_sync_credentials(std::string_view body) {
    std::vector<Incoming> items;
    ImportCounts counts;
    {
        json parsed = core::parse_json_bounded(body).value_or(json::object());
        auto list = parsed.is_object() ? parsed.find("credentials") : parsed.end();
        if (parsed.is_object() && list != parsed.end() && list->is_array()) {
            counts.received = static_cast<std::int64_t>(list->size());
            items.reserve(list->size());
            for (const json& item : *list) {
                Incoming in = incoming_item(item);
                if (in.account.empty() && in.name.empty()) continue;
                items.push_back(std::move(in));
            }
        }
    }

    auto opened = open_sync_db();
    if (auto* err = std::get_if<std::string>(&opened)) return *err;
    core::Connection& conn = *std::get<0>(opened);
    try {
        // The write lock is taken up front, so the index never misses another writer's rows
        // that land before this request's own writes.
        core::Tx tx(conn, "BEGIN IMMEDIATE");
        auto index = accounts_index(conn, items.size());
        ImportWriter writer(conn);
        for (const Incoming& in : items) {
            // An item without an account is always a new customer: matching it by the empty
            // account would overwrite whichever customer happens to have none.
            auto found = in.account.empty() ? index.end() : index.find(in.account);
            if (found != index.end()) {
                writer.update(found->second, in);
                ++counts.updated;
            } else {
                std::int64_t id = writer.insert(in);
                // A later item with the same account updates the customer just added.
                if (!in.account.empty()) index.emplace(in.account, id);
                ++counts.added;
            }
        }
        tx.commit();
    } catch (const core::DbError& e) {
        return std::string(e.what());
    }
    return counts;
}

}  // namespace quorin::lan_sync
