/*
 * Reads the customer register row by row into JSON objects, decoding each stored credential and
 * repairing the other texts on the way.
 */
#include "sales/accounts.hpp"

#include <optional>

#include "core/schema.hpp"
#include "core/text.hpp"

namespace quorin::sales {

std::vector<json> load_crawl_accounts(core::Connection& conn) {
    std::vector<json> out;
    std::optional<core::Stmt> st;
    // Only preparing the statement sits inside the guard, so an error while stepping still reaches
    // the caller; the optional lets the statement outlive the lambda.
    if (!core::unless_missing_table([&] {
            st.emplace(conn,
                       "SELECT account, credential, name, brand, id FROM customers WHERE account IS NOT NULL AND account != '' "
                       "AND credential IS NOT NULL AND credential != ''");
        }))
        return out;
    while (st->step()) {
        auto text = [&](int i) { return st->opt_text(i).value_or(std::string()); };
        std::string account = text(0), stored = text(1), name = text(2), brand = text(3);
        std::string password;
        if (!stored.empty()) {
            auto decoded = core::base64_decode(stored);
            if (decoded) password = core::utf8_lossy(*decoded.bytes);
        }
        // NULL and empty brands both arrive here as "", so both get the default.
        if (brand.empty()) brand = core::kDefaultBrand;
        // The password is not in this list because utf8_lossy has already converted it.
        for (std::string* t : {&account, &name, &brand}) core::repair_utf8(*t);
        out.push_back(json{{"account", std::move(account)},
                           {"credential", std::move(password)},
                           {"name", std::move(name)},
                           {"brand", std::move(brand)},
                           {"id", st->opt_int64(4).value_or(0)}});
    }
    return out;
}

}  // namespace quorin::sales
