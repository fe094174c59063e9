// The fake program server's product-series list:
//   GET /api/product-series   bearer   200 {"success": true, "data": {"products": [...]}}
//                                      401 {"success": false, "message": ...} without a valid bearer
// Every signed-in account gets the same small catalogue; tests that need other shapes
// (empty lists, refusals, odd bodies) script the path.
#include <httplib.h>

#include "fakes/fakes.hpp"
#include "fakes/server_api.hpp"

namespace quorin::fakes {

const json& product_series_catalogue() {
    static const json catalogue = json::parse(R"([
        {"material": "鲜牛奶950ml", "series": "低温鲜奶", "l1": "低温"},
        {"material": "纯牛奶250ml*24", "series": "常温纯奶", "l1": "常温"},
        {"material": "风味酸奶200g", "series": "低温酸奶", "l1": "低温"}
    ])");
    return catalogue;
}

void install_product_series_api(httplib::Server& server, ServerState& state) {
    serve_api_route(server, state, "GET", "/api/product-series",
                    [&state](const httplib::Request&, httplib::Response& res, const RecordedRequest& r) {
                        if (!state.account_for_bearer(r.authorization)) {
                            res.status = 401;
                            res.set_content(json{{"message", "登录已失效，请重新登录"}, {"success", false}}.dump(), "application/json");
                            return;
                        }
                        json body = {{"data", {{"products", product_series_catalogue()}}}, {"message", "ok"}, {"success", true}};
                        res.set_content(body.dump(), "application/json");
                    });
}

}  // namespace quorin::fakes
