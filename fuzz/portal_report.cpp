// A report page as the brand portal (or anything posing as it) answers: the first line is
// the reply's Content-Type, the rest its body. The body is decoded, judged for the
// portal's error markers and parsed with the sales and the invoice report layouts, both
// without and with a remembered header row.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crawler/charset.hpp"
#include "crawler/fingerprints.hpp"
#include "crawler/profile.hpp"
#include "crawler/report.hpp"
#include "crawler/table.hpp"

using namespace quorin;
using namespace quorin::crawler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t nl = input.find('\n');
    std::string_view content_type = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
    std::string_view raw = nl == std::string_view::npos ? input : input.substr(nl + 1);

    std::string page = decode_body(raw, content_type);
    (void)page_error_marker(page);

    static const BrandProfile* profile = brand_profile_for("molbrant");
    if (!profile) std::abort();
    for (const ReportSpec* spec : {&profile->sales_report, &profile->invoice_report}) {
        auto rows = parse_report_rows(page, spec->columns, spec->skip_row_regex, spec->header_anchor, std::nullopt);
        for (const json& row : rows) (void)core::to_json_text(row);
        auto header = extract_header_row(page, spec->header_anchor);
        if (!header.empty())
            (void)parse_report_rows(page, spec->columns, spec->skip_row_regex, spec->header_anchor, header);
    }
    return 0;
}
