// The fake program server's plugin market, serving real zip packages that it builds itself:
//   GET /plugin/list                   200 {"list": [entries]}: the good plugins, latest versions
//   GET /plugin/download?id=..&ver=..  200 the package (ver empty: the latest) | 404 unknown
// Packages: "region-summary" 1.0.0 and 1.1.0 (weekly; the update renames its sheet and drops
// an asset), "series-summary" 1.0.0 (sales_total), and broken ones that are downloadable but
// never listed: "broken-no-config", "broken-pipeline", "broken-traversal", "broken-api".
// Both paths take the usual scripts (/__fake/server/script: statuses, odd bodies, delays).
// One fault of its own:
//   POST /__fake/market/cut {path, times?}  the next `times` (default 1) answers to `path`
//                                           announce the whole body and send half of it
#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>

#include "fakes/fakes.hpp"
#include "fakes/server_api.hpp"
#include "support/zip_builder.hpp"

namespace quorin::fakes {

namespace {

// Steps of a weekly plugin: group the rows by region, sum and count each group, format the two
// results, then output them. The names given in "as" ("total", "customers") tie the steps
// together, because the format fields and the output columns refer to them; renaming one means
// changing it in all three steps. Only the sheet name varies between callers.
json pipeline(const std::string& sheet) {
    return json{{"steps",
                 json::array({json{{"type", "group"},
                                   {"by", json::array({json{{"field", "region"}}})},
                                   {"aggs", json::array({json{{"fn", "sum"}, {"field", "actual"}, {"as", "total"}},
                                                         json{{"fn", "count"}, {"as", "customers"}}})}},
                              json{{"type", "format"},
                                   {"fields", json::array({json{{"field", "total"}, {"format", "num"}, {"digits", 2}},
                                                           json{{"field", "customers"}, {"format", "int"}}})}},
                              json{{"type", "output"},
                                   {"sheet", sheet},
                                   {"columns", json::array({json{{"key", "region"}, {"name", "区域"}},
                                                            json{{"key", "total"}, {"name", "实际(万元)"}},
                                                            json{{"key", "customers"}, {"name", "客户数"}}})}}})}};
}

// Takes no sheet name because only series-summary uses it. As in pipeline(), "revenue" must read
// the same in the aggregate, the format step and the output column.
json series_pipeline() {
    return json{{"steps",
                 json::array({json{{"type", "group"},
                                   {"by", json::array({json{{"field", "productSeries"}}})},
                                   {"aggs", json::array({json{{"fn", "sum"}, {"field", "netRevenue"}, {"as", "revenue"}}})}},
                              // the rows' yuan in the report's unit
                              json{{"type", "format"},
                                   {"fields", json::array({json{{"field", "revenue"}, {"format", "wan"}, {"digits", 2}}})}},
                              json{{"type", "output"},
                                   {"sheet", "系列汇总"},
                                   {"columns", json::array({json{{"key", "productSeries"}, {"name", "系列"}},
                                                            json{{"key", "revenue"}, {"name", "收入(万元)"}}})}}})}};
}

// Builds the JSON that goes into a package as manifest.json and from which add() copies the
// catalogue entry, so the two agree on id and version. apiVersion is fixed at 1 here; the
// broken-api package overwrites it afterwards.
json manifest(const std::string& id, const std::string& name, const std::string& version, const std::string& source,
              const std::string& description) {
    return json{{"apiVersion", 1}, {"author", "Quorin 团队"}, {"description", description}, {"id", id},
                {"name", name},    {"source", source},        {"version", version}};
}

struct Package {
    json entry;  // the catalogue entry
    // Affects /plugin/list only: find_package ignores it, so an unlisted package can still be
    // downloaded by id.
    bool listed = true;
    std::string zip;
};

// id -> version -> package, built once.
const std::map<std::string, std::map<std::string, Package>>& packages() {
    // A function-local static is built on the first call, and C++ makes other threads wait for
    // that, so the server's threads can share the map without a lock. Nothing changes it
    // afterwards, which keeps the pointers from find_package valid for the life of the program.
    static const auto all = [] {
        std::map<std::string, std::map<std::string, Package>> out;
        auto add = [&](const json& m, bool listed, const test::ZipBuilder& zip) {
            // The entry leaves out apiVersion, so a wrong one shows only once the package has been
            // downloaded and its manifest read.
            json entry{{"author", m["author"]}, {"description", m["description"]}, {"id", m["id"]},
                       {"name", m["name"]},     {"source", m["source"]},           {"version", m["version"]}};
            // Keyed by the manifest's own id and version; adding the same pair again would replace
            // the earlier package.
            out[m["id"]][m["version"]] = Package{entry, listed, zip.bytes()};
        };
        // This version keeps its files under a top folder named after the plugin, while 1.1.0 puts
        // them at the root of the archive, so the two together exercise both layouts. Being
        // unlisted, it is reached only by asking for ver=1.0.0.
        json v1 = manifest("region-summary", "区域汇总", "1.0.0", "weekly", "按区域汇总本期实际");
        add(v1, false,
            test::ZipBuilder()
                .file("region-summary/manifest.json", v1.dump())
                .file("region-summary/config.json", pipeline("区域汇总").dump())
                .file("region-summary/assets/readme.txt", "第一版说明")
                .file("region-summary/assets/icons/icon.txt", "icon"));
        json v2 = manifest("region-summary", "区域汇总", "1.1.0", "weekly", "按区域汇总本期实际（新版）");
        add(v2, true,
            test::ZipBuilder()
                .file("manifest.json", v2.dump())
                .file("config.json", pipeline("区域汇总 v2").dump())
                .file("assets/readme.txt", "第二版说明"));
        json series = manifest("series-summary", "系列汇总", "1.0.0", "sales_total", "全部销售按产品系列汇总");
        add(series, true, test::ZipBuilder().file("manifest.json", series.dump()).file("config.json", series_pipeline().dump()));

        json no_config = manifest("broken-no-config", "缺少配置", "1.0.0", "weekly", "");
        add(no_config, false, test::ZipBuilder().file("manifest.json", no_config.dump()));
        // The config parses as JSON, but its one step groups by nothing and no output step
        // follows, so the fault lies in the pipeline and not in the syntax.
        json bad_pipeline = manifest("broken-pipeline", "配置错误", "1.0.0", "weekly", "");
        add(bad_pipeline, false,
            test::ZipBuilder()
                .file("manifest.json", bad_pipeline.dump())
                .file("config.json", R"({"steps":[{"type":"group","by":[]}]})"));
        // The manifest and config are complete here; only the extra entry is wrong, as its path
        // climbs two levels above the folder the package is unpacked into.
        json traversal = manifest("broken-traversal", "越界路径", "1.0.0", "weekly", "");
        add(traversal, false,
            test::ZipBuilder()
                .file("manifest.json", traversal.dump())
                .file("config.json", pipeline("越界").dump())
                .file("../../escaped.txt", "outside"));
        json api = manifest("broken-api", "新引擎", "1.0.0", "weekly", "");
        // Changed before dump(), so the packaged manifest.json carries 2 while the rest of the
        // package is well formed.
        api["apiVersion"] = 2;
        add(api, false, test::ZipBuilder().file("manifest.json", api.dump()).file("config.json", pipeline("新").dump()));
        return out;
    }();
    return all;
}

// Returns null for an unknown id or version. An empty version takes the last key of the map: for
// region-summary that is 1.1.0, after 1.0.0. The listed flag plays no part.
const Package* find_package(const std::string& id, const std::string& version) {
    auto it = packages().find(id);
    if (it == packages().end() || it->second.empty()) return nullptr;
    if (version.empty()) return &it->second.rbegin()->second;  // versions sort as text; fine here
    auto v = it->second.find(version);
    return v == it->second.end() ? nullptr : &v->second;
}

// Held by shared_ptr in the route handlers, so it lives as long as they do. The mutex is needed
// because the control route writes the counts while other server threads use them up.
struct MarketFaults {
    std::mutex mutex;
    std::map<std::string, int> cut;  // path -> answers still to cut
    // Checks and uses up one cut under the same lock, so two requests at once cannot both take the
    // last one. A path that was never set, or whose count is zero or below, is answered whole.
    bool take_cut(const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = cut.find(path);
        if (it == cut.end() || it->second <= 0) return false;
        --it->second;
        return true;
    }
};

// Last step of both market answers. The path is passed in as the key for the cut counts and has to
// match the text that was posted to /__fake/market/cut.
void send(httplib::Response& res, const std::shared_ptr<MarketFaults>& faults, const std::string& path, std::string body,
          const char* type) {
    if (!faults->take_cut(path)) {
        res.set_content(std::move(body), type);
        return;
    }
    // The provider runs after this function has returned, so the bytes are kept alive by the
    // shared pointer it captures.
    auto shared = std::make_shared<std::string>(std::move(body));
    // Passing the full size makes the response announce the whole length. A body of 1001 bytes is
    // announced as 1001 and 500 are written before the provider gives up.
    res.set_content_provider(shared->size(), type, [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(shared->data(), shared->size() / 2);
        return false;  // the connection closes with the rest missing
    });
}

}  // namespace

void install_plugin_market(httplib::Server& server, ServerState& state) {
    auto faults = std::make_shared<MarketFaults>();
    serve_api_route(server, state, "GET", "/plugin/list",
                    [faults](const httplib::Request&, httplib::Response& res, const RecordedRequest&) {
                        json list = json::array();
                        // The maps are sorted, so the order is stable: region-summary 1.1.0 comes
                        // first, then series-summary 1.0.0.
                        for (const auto& [id, versions] : packages()) {
                            for (const auto& [version, package] : versions) {
                                if (package.listed) list.push_back(package.entry);
                            }
                        }
                        send(res, faults, "/plugin/list", json{{"list", list}}.dump(), "application/json");
                    });
    serve_api_route(server, state, "GET", "/plugin/download",
                    [faults](const httplib::Request& req, httplib::Response& res, const RecordedRequest&) {
                        const Package* package = find_package(req.get_param_value("id"), req.get_param_value("ver"));
                        // This answer does not go through send(), so a request for an unknown
                        // plugin leaves the scripted cuts untouched.
                        if (!package) {
                            res.status = 404;
                            res.set_content(R"({"message":"插件不存在"})", "application/json");
                            return;
                        }
                        send(res, faults, "/plugin/download", package->zip, "application/zip");
                    });
    server.Post("/__fake/market/cut", [faults](const httplib::Request& req, httplib::Response& res) {
        // With exceptions turned off, unparsable text gives a discarded value that is not an
        // object, so it ends in the same 400 as a missing path.
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
            res.status = 400;
            res.set_content(R"({"error":"path required"})", "application/json");
            return;
        }
        // A missing or non-integer count means one cut. The value replaces what was left for that
        // path instead of adding to it, so posting 0 cancels the remaining cuts.
        int times = body.contains("times") && body["times"].is_number_integer() ? body["times"].get<int>() : 1;
        std::lock_guard lock(faults->mutex);
        faults->cut[body["path"].get<std::string>()] = times;
        res.set_content("{}", "application/json");
    });
}

}  // namespace quorin::fakes
