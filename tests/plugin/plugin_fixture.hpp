// Shared pieces of the plugin tests: a real database with every table, rows written the
// way the crawl and the record commands write them, and plugin packages built as zips.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/db.hpp"
#include "plugin/registry.hpp"
#include "support/harness.hpp"
#include "support/zip_builder.hpp"

namespace quorin::test {

namespace fs = std::filesystem;

inline void add_sale(core::Connection& c, const std::string& period, const json& customer, const json& region,
                     const json& net_revenue, const json& qty = 1, const json& material = "纯牛奶") {
    core::Stmt st(c,
                  "INSERT INTO sales (period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA, "
                  "qtyNetWeight, taxableRevenue, tax, netRevenue, productSeries, productCategory, productSubcategory) "
                  "VALUES (?1, ?2, ?3, '王', 'M1', ?4, ?5, 0, 1.5, 10, 1, ?6, '常温', '奶', '白奶')");
    st.bind(1, period).bind_json(2, region).bind_json(3, customer).bind_json(4, material).bind_json(5, qty).bind_json(6, net_revenue);
    st.run();
}

inline void add_plan(core::Connection& c, const std::string& period, const std::string& customer, double task, double target) {
    core::Stmt st(c, "INSERT INTO sales_plan (period, customer, task, target) VALUES (?1, ?2, ?3, ?4)");
    st.bind(1, period).bind(2, customer).bind(3, task).bind(4, target);
    st.run();
}

// The registry row an installation writes for `id`.
inline void register_plugin(core::Connection& c, const std::string& id) {
    core::Stmt st(c, "INSERT OR REPLACE INTO plugins (id, name, version, enabled) VALUES (?1, ?1, '1', 1)");
    st.bind(1, id);
    st.run();
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A valid pipeline: group the weekly rows by region and sum the revenue.
inline json region_pipeline() {
    return json::parse(R"({"steps": [
        {"type": "group", "by": [{"field": "region"}], "aggs": [{"fn": "sum", "field": "actual", "as": "total"},
                                                             {"fn": "count", "as": "n"}]},
        {"type": "format", "fields": [{"field": "total", "format": "num", "digits": 2}]},
        {"type": "output", "sheet": "区域汇总", "columns": [{"key": "region", "name": "区域"}, {"key": "total", "name": "实际"},
                                                         {"key": "n", "name": "客户数"}]}
    ]})");
}

inline json manifest(const std::string& id, const std::string& version, const std::string& source = "weekly") {
    return json{{"id", id}, {"name", "插件 " + id}, {"version", version}, {"source", source}, {"author", "测试"}};
}

// A package: manifest.json and config.json under `prefix`, plus any extra files.
inline ZipBuilder package(const json& manifest_value, const json& config = region_pipeline(), const std::string& prefix = "") {
    ZipBuilder z;
    z.file(prefix + "manifest.json", manifest_value.dump());
    z.file(prefix + "config.json", config.dump());
    return z;
}

}  // namespace quorin::test
