// The static description of a brand's sales portal: where it is, how its login form is
// filled, which pages make a session usable, where the monthly reports are exported and
// how their tables map onto row keys, and how hard the client may press the portal.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quorin::crawler {

struct ColumnSpec {
    std::string key;     // row key (camelCase)
    std::string header;  // the column's header cell text
    std::uint64_t index; // position in the report table, from 0
    bool numeric;        // read as a number, else the cell's text
};

struct ReportSpec {
    std::string path;
    std::string export_method;
    std::string extra_query;
    std::string header_anchor;
    std::string skip_row_regex;
    std::vector<ColumnSpec> columns;
};

struct BrandProfile {
    std::string code;
    std::string display_name;
    std::string base_url;  // scheme and host, no path, no trailing "/"
    std::string user_agent;
    std::string entry_path;
    std::string login_path;
    std::string login_method;
    std::string user_field;
    std::string password_field;
    std::string login_error_marker;
    ReportSpec sales_report;
    ReportSpec invoice_report;
    std::vector<std::string> session_pages;
    std::string user_name_regex;
    std::uint64_t request_interval_ms = 500;
    std::uint64_t timeout_ms = 20000;
    std::uint64_t backoff_base_ms = 1000;
    std::uint32_t max_retries = 2;
};

// The portal's built-in address; QUORIN_PORTAL_URL replaces it when it is https, or
// plain http to a loopback host.
inline constexpr const char* kDefaultPortalBaseUrl = "https://sale.molbrant.com";

// The profile whose code equals `code` byte for byte, or nullptr. The one profile is
// "molbrant"; it lives for the whole process.
const BrandProfile* brand_profile_for(const std::string& code);

// The portal base address in force: the override from the environment when it is
// acceptable (trailing "/" removed), else the built-in one.
std::string portal_base_url();

}  // namespace quorin::crawler
