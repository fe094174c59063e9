#include "plugin/registry.hpp"

#include "plugin/install.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"

namespace quorin::plugin {

using core::DbError;
using core::Stmt;

void ensure_plugins_table(core::Connection& conn) {
    try {
        conn.exec(core::kPluginsTableSql);
    } catch (const DbError&) {
    }
}

json list_plugins(core::Connection& conn) {
    json list = json::array();
    // A registry read half-way would hide a plugin that is disabled or owns a folder.
    core::unless_missing_table([&] {
        Stmt st(conn,
                "SELECT id, name, version, author, description, source, enabled, origin, installed_at, config FROM plugins "
                "ORDER BY installed_at DESC");
        while (st.step()) {
            std::optional<std::string> texts[10];
            bool readable = true;
            for (int col = 0; col < 10 && readable; ++col) {
                if (col == 6) continue;
                texts[col] = core::utf8_text(st, col);
                readable = texts[col].has_value();
            }
            if (!readable || st.column_type(6) != SQLITE_INTEGER) continue;
            json config;
            // Settings are stored as the program wrote them: a text that no longer parses is
            // a failed read of the registry, not a plugin without settings.
            if (core::trim_ws(*texts[9]).empty()) {
                // A plugin registered without settings.
            } else if (auto parsed = core::parse_json_bounded(*texts[9])) {
                config = std::move(*parsed);
            } else {
                throw core::DbError(SQLITE_CORRUPT, "插件「" + *texts[0] + "」已保存的设置无法解析");
            }
            list.push_back(json{{"author", *texts[3]},
                                {"config", std::move(config)},
                                {"description", *texts[4]},
                                {"enabled", st.int64(6)},
                                {"id", *texts[0]},
                                {"installed_at", *texts[8]},
                                {"name", *texts[1]},
                                {"origin", *texts[7]},
                                {"source", *texts[5]},
                                {"version", *texts[2]}});
        }
    });
    return list;
}

bool upsert_plugin(core::Connection& conn, const json& record) {
    if (!record.is_object()) return false;
    auto config = record.find("config");
    std::string config_text = config == record.end() ? "{}" : core::to_json_text(*config);
    std::int64_t enabled = 1;
    if (auto it = record.find("enabled"); it != record.end() && it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            if (it->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) enabled = std::int64_t(it->get<std::uint64_t>());
        } else {
            enabled = it->get<std::int64_t>();
        }
    }
    const json& source = record.contains("source") ? record["source"] : json();
    const json& origin = record.contains("origin") ? record["origin"] : json();
    try {
        Stmt st(conn,
                "INSERT INTO plugins (id, name, version, author, description, source, enabled, origin, installed_at, config)\n"
                "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8, datetime('now','localtime'), ?9)\n"
                "         ON CONFLICT(id) DO UPDATE SET\n"
                "           name = excluded.name, version = excluded.version, author = excluded.author,\n"
                "           description = excluded.description, source = excluded.source,\n"
                "           enabled = excluded.enabled, origin = excluded.origin, config = excluded.config,\n"
                "           installed_at = datetime('now','localtime')");
        st.bind(1, core::text_or_empty(core::member(record, "id")))
            .bind(2, core::text_or_empty(core::member(record, "name")))
            .bind(3, core::text_or_empty(core::member(record, "version")))
            .bind(4, core::text_or_empty(core::member(record, "author")))
            .bind(5, core::text_or_empty(core::member(record, "description")))
            .bind(6, core::non_empty_text_or(source, "weekly"))
            .bind(7, enabled)
            .bind(8, core::non_empty_text_or(origin, "local"))
            .bind(9, config_text);
        st.run();
        return true;
    } catch (const DbError&) {
        return false;
    }
}

bool is_registered(core::Connection& conn, const std::string& id) {
    try {
        Stmt st(conn, "SELECT 1 FROM plugins WHERE id = ?1");
        st.bind(1, id);
        return st.step();
    } catch (const DbError&) {
        return false;
    }
}

std::filesystem::path plugins_root() { return core::data_dir() / "table-plugins"; }

std::string sanitize_plugin_id(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (std::size_t i = 0; i < id.size();) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            out.push_back(char(c));
            ++i;
            continue;
        }
        out.push_back('_');
        // One "_" per character: skip the continuation bytes of a multi-byte sequence.
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        std::size_t next = i + 1;
        while (next < id.size() && next < i + len && (static_cast<unsigned char>(id[next]) & 0xC0) == 0x80) ++next;
        i = next;
    }
    return out;
}

std::filesystem::path plugin_dir(std::string_view id) { return plugins_root() / sanitize_plugin_id(id); }

json plugin_list(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    ensure_plugins_table(*conn);
    try {
        return core::reply_ok_with({{"list", list_plugins(*conn)}});
    } catch (const core::DbError& e) {
        return core::reply_db_error(e);
    }
}

json plugin_toggle(core::Db& db, const std::string& id, bool enabled) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    ensure_plugins_table(*conn);
    try {
        Stmt st(*conn, "UPDATE plugins SET enabled = ?1 WHERE id = ?2");
        st.bind(1, std::int64_t(enabled ? 1 : 0)).bind(2, id);
        st.run();
        return core::reply_ok();
    } catch (const DbError& e) {
        core::log_line("app", std::string("plugin not switched: ") + e.what());
        return core::reply_error("启停失败：" + core::db_failure_text(e));
    }
}

json plugin_uninstall(core::Db& db, const std::string& id) {
    // An empty id names the plugins folder itself: removing it would take every plugin.
    if (id.empty()) return core::reply_error("卸载失败");
    // An installation or update holds the lock from unpacking to its registry record;
    // removing files or the record meanwhile would leave a half of either behind. Nothing
    // waits for it here: the user is told to try again.
    std::unique_lock<std::mutex> no_install(install_mutex(), std::try_to_lock);
    if (!no_install.owns_lock()) return core::reply_error(kInstallBusyText);
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    ensure_plugins_table(*conn);
    // Only a registered id names a plugin: "a.b" and "a_b" share a folder name, and the
    // folder of an id nobody installed may hold another plugin.
    if (!is_registered(*conn, id)) return core::reply_error(kNotInstalledText);
    // A link at the plugins folder is removed, never followed, so nothing outside the data
    // folder is removed through it.
    if (auto failed = core::make_own_folder(plugins_root(), 0755)) return core::reply_error("卸载失败：" + *failed);
    const std::filesystem::path dir = plugin_dir(id);
    // A registry written before ids sharing a folder were refused may hold both; the
    // folder then stays with the plugin whose files it holds.
    if (folder_owner(*conn, dir, id).empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        // The row stays with what is left of the files, so the user can try again.
        if (ec) return core::reply_error("卸载失败：删除插件文件夹失败：" + core::os_error_text(ec.value()));
    }
    try {
        Stmt st(*conn, "DELETE FROM plugins WHERE id = ?1");
        st.bind(1, id);
        st.run();
        return core::reply_ok();
    } catch (const DbError& e) {
        core::log_line("app", std::string("plugin row not removed: ") + e.what());
        return core::reply_error("卸载失败：" + core::db_failure_text(e));
    }
}

}  // namespace quorin::plugin
