// The business-record commands, registered in one place: a command's name leads to its
// body in one hop.
#include <memory>

#include "account/session.hpp"
#include "core/dispatcher.hpp"
#include "platform/dialogs.hpp"
#include "records/customers.hpp"
#include "records/health.hpp"
#include "records/plans.hpp"
#include "records/product_series.hpp"
#include "records/product_series_cloud.hpp"
#include "records/regions.hpp"
#include "records/table_import.hpp"
#include "records/task_groups.hpp"

namespace quorin {

namespace {

// The signed-in user's bearer credential: this run's sign-in first, then the remembered
// one in the session file, so a sign-in without "remember" still counts.
std::optional<std::string> current_token(core::Services& services) {
    if (auto* store = services.find<account::SessionStore>()) {
        if (auto active = store->active()) return active->token;
        return std::nullopt;
    }
    return account::session_token(account::load_auth_session());
}

// The record a command stores comes from the members of its payload object; any other
// JSON value (null, an array, a text, a number, a boolean) names nothing to store, and is
// refused before the body runs rather than stored as an empty row.
template <class Body>
auto object_payload(Body body) {
    return [body](core::Db& db, const json& payload) -> core::Outcome {
        if (!payload.is_object()) return core::reply_error("数据格式错误：payload 应为 JSON 对象");
        return body(db, payload);
    };
}

}  // namespace

void register_records_commands(core::Dispatcher& d, core::Services& s) {
    using namespace records;
    d.sync("db_get_all", db_get_all);
    d.sync("db_add", object_payload(db_add));
    d.sync("db_update", object_payload(db_update));
    d.sync("db_delete", object_payload(db_delete));
    d.sync("db_bulk_import", object_payload(db_bulk_import));

    d.sync("region_get_all", region_get_all);
    d.sync("region_save", region_save);
    d.read("health_check", health_check);
    d.sync("health_fix", health_fix);

    d.sync("plan_get_all", plan_get_all);
    d.sync("plan_save", object_payload(plan_save));

    d.sync("task_group_get", task_group_get);
    d.sync("task_group_get_by_id", task_group_get_by_id);
    d.sync("task_group_list", task_group_list);
    d.sync("task_group_save", object_payload(task_group_save));
    d.sync("task_group_delete", task_group_delete);
    d.sync("task_group_customers_by_material", task_group_customers_by_material);

    d.sync("product_series_get_all", product_series_get_all);
    d.sync("product_series_add", object_payload(product_series_add));
    d.sync("product_series_update", object_payload(product_series_update));
    d.sync("product_series_delete", object_payload(product_series_delete));
    d.sync("product_series_get_meta", product_series_get_meta);
    d.sync("product_series_bulk_replace", object_payload(product_series_bulk_replace));
    d.sync("product_series_get_unmatched", product_series_get_unmatched);
    d.async("product_series_sync_cloud", [&s]() -> json { return product_series_sync_cloud(current_token(s)); });

    // The dialogs are looked up per call: the window provides them once it exists. The
    // file is chosen on the main executor (a dialog needs the window's thread) and parsed
    // as a task, so a large or crafted file never holds the other commands.
    d.sync("import_parse_file", [&s](std::optional<std::string> file_path) -> core::Outcome {
        auto chosen = std::make_shared<ChosenTable>(choose_table_file(platform::dialogs(s), file_path));
        if (chosen->answer) return std::move(*chosen->answer);
        return core::Outcome::answer_later([chosen]() -> core::Outcome { return parse_table_file(std::move(*chosen)); });
    });
}

}  // namespace quorin
