/*
 * Turns the portal's monthly report pages into rows tagged with period and customer. Each month is
 * requested, judged, parsed and tagged in turn. open_account has to succeed before
 * fetch_report_month, because the months share the cookies and customer name it leaves in the
 * session; fetch_report keeps that order and goes on past a failed month. An expiry page leads to
 * one fresh sign-in and one more try, provided that the session was restored from a file.
 */
#include "crawler/report.hpp"

#include <array>

#include "core/text.hpp"
#include "crawler/fingerprints.hpp"
#include "crawler/pages.hpp"
#include "crawler/request.hpp"
#include "crawler/table.hpp"

namespace quorin::crawler {

namespace {

// The order decides which marker is reported when a page holds several: one with both "系统异常" and
// "登录已过期" yields the former, which does not trigger a renewal. The size must equal the number of
// entries, since a larger one would leave null pointers for page.find.
constexpr std::array<const char*, 11> kMarkers = {
    "系统异常", "访问受限", "访问被拒绝", "验证码", "登录已过期", "未经初始化的对象",
    "Apache Tomcat", "参数错误", "非法请求", "Session timed out", "session expired",
};

// spec refers into the session's profile rather than copying its columns, so a KindTexts must not
// outlive that profile.
struct KindTexts {
    const ReportSpec& spec;
    const char* fingerprint_key;
};

KindTexts texts_of(const PortalSession& s, ReportKind kind) {
    if (kind == ReportKind::Sales) return {s.profile->sales_report, "sales"};
    return {s.profile->invoice_report, "invoice"};
}

// Sales for June 2026 ends in "?method=expExcleSales&year=2026&month=06&ami="; an invoice address
// stops after the month. The year text is inserted without escaping.
std::string report_url(const PortalSession& s, ReportKind kind, const ReportMonth& m) {
    const ReportSpec& spec = texts_of(s, kind).spec;
    std::string url = s.profile->base_url + spec.path + "?method=" + spec.export_method + "&year=" + m.y +
                      "&month=" + two_digit_month(m.mo);
    if (kind == ReportKind::Sales) url += spec.extra_query;
    return url;
}

// Length is counted in bytes after trimming: " 12345 " leaves 5 and fails, "100234" passes.
bool material_code_passes(const json& row) {
    return core::trim_ws(core::text_view_or_empty(core::member(row, "materialCode"))).size() >= 6;
}

// Whether a page carries the report's header: its anchor or one of its column headers.
bool looks_like_report(const std::string& page, const ReportSpec& spec) {
    if (!spec.header_anchor.empty() && page.find(spec.header_anchor) != std::string::npos) return true;
    for (const auto& col : spec.columns)
        if (!col.header.empty() && page.find(col.header) != std::string::npos) return true;
    return false;
}

// The name rules after a detection: store it, log it, and show the display name.
void apply_detected_name(PortalSession& session, const std::string& detected) {
    // An empty result is stored as well, so after a renewal no name detected under the old session
    // lingers and row_customer sees only the latest detection.
    session.customer_name = detected;
    if (!detected.empty()) session.write_log("当前客户(送达方): " + detected);
    session.report("fetch", "客户：" + (!detected.empty() ? detected : session.name));
}

// marker is set only when the page text caused the refusal, and body only on acceptance. A
// transport or HTTP failure therefore has no marker and cannot start a renewal.
struct PageJudgement {
    bool accepted = false;
    std::string error;
    std::optional<std::string> marker;
    std::string body;
};

PageJudgement judge_page(PortalSession& session, ReportKind kind, const ReportMonth& m, const std::string& url) {
    const bool sales = kind == ReportKind::Sales;
    // The month as every text writes it: 2026-06.
    const std::string month = core::period_label(m);
    session.write_log((sales ? "抓取报表 " : "抓取开票对账表 ") + url);
    session.report("fetch", sales ? "抓取 " + month + " 报表" : "抓取 " + month + " 开票对账表");
    auto r = portal_request(session, "GET", url);
    PageJudgement j;
    if (!r.ok) {
        j.error = r.error;
        return j;
    }
    // portal_request reports ok for any status it stops retrying, so 4xx pages and a 5xx that
    // outlasted its retries are turned away here.
    if (r.status >= 400) {
        j.error = std::string(sales ? "报表导出请求失败 HTTP " : "对账表导出请求失败 HTTP ") + std::to_string(r.status);
        return j;
    }
    // The portal can put an error notice in a page with a success status, so the text is checked
    // before the page is accepted.
    if (auto marker = page_error_marker(r.body)) {
        j.marker = marker;
        j.error = (sales ? "报表导出被拒绝(" : "对账表导出被拒绝(") + month + "): " + *marker;
        return j;
    }
    j.accepted = true;
    j.body = std::move(r.body);
    return j;
}

// A saved session that the portal no longer honours: drop the file, sign in afresh and
// make the new session usable. Done at most once per session.
PortalStatus renew_session(PortalSession& session) {
    // Cleared before any step that can fail: fetch_report_month tests this flag, so even a failed
    // sign-in does not set off another renewal in the next month.
    session.restored_from_file = false;
    delete_saved_session(session.profile->code, session.username);
    session.write_log("持久化会话已失效，重新登录");
    // portal_request sends whatever the jar holds, so the expired cookies must go before the new
    // sign-in.
    session.cookies.clear();
    if (auto st = portal_login(session); !st.ok) return st;
    if (auto st = visit_session_pages(session); !st.ok) return st;
    apply_detected_name(session, detect_customer_name(session));
    return {};
}

}  // namespace

std::string two_digit_month(std::int64_t month) {
    std::string s = std::to_string(month);
    return s.size() < 2 ? "0" + s : s;
}

std::optional<std::string> page_error_marker(const std::string& page) {
    for (const char* m : kMarkers)
        if (page.find(m) != std::string::npos) return std::string(m);
    return std::nullopt;
}

// These strings must equal their kMarkers entries byte for byte, or the renewal in
// fetch_report_month would not start.
bool is_session_expired_marker(const std::string& marker) {
    return marker == "登录已过期" || marker == "Session timed out" || marker == "session expired";
}

PortalStatus open_account(PortalSession& session) {
    if (auto st = ensure_session(session); !st.ok) return st;
    if (auto st = visit_session_pages(session); !st.ok) return st;
    apply_detected_name(session, detect_customer_name(session));
    return {};
}

MonthOutcome fetch_report_month(PortalSession& session, ReportKind kind, const ReportMonth& m) {
    const bool sales = kind == ReportKind::Sales;
    const auto t = texts_of(session, kind);
    const std::string url = report_url(session, kind, m);
    const std::string month = core::period_label(m);

    PageJudgement j = judge_page(session, kind, m, url);
    // A session that came from a fresh sign-in is not renewed; its expiry is simply the month's
    // failure.
    if (!j.accepted && j.marker && is_session_expired_marker(*j.marker) && session.restored_from_file) {
        if (auto st = renew_session(session); !st.ok) {
            // j stays unaccepted, so the month fails with the reason the renewal failed instead of
            // the expiry text.
            j.error = st.error;
        } else {
            // The second judgement is final, whatever it says.
            j = judge_page(session, kind, m, url);
        }
    }

    MonthOutcome out;
    if (!j.accepted) {
        session.write_log((sales ? "月份 " : "开票对账 ") + month + " 抓取失败：" + j.error);
        session.report("error", month + "：" + j.error);
        out.error = j.error;
        return out;
    }

    auto rows = parse_report_rows(j.body, t.spec.columns, t.spec.skip_row_regex, t.spec.header_anchor,
                                  fingerprint_hint(session.profile->code, t.fingerprint_key));
    // No row from a page that is not the report at all (a maintenance notice, a login form,
    // an empty answer) is a failure: only the report's own table without lines is "no data".
    if (rows.empty() && !looks_like_report(j.body, t.spec)) {
        const std::string error = std::string(sales ? "报表页面无法解析(" : "对账表页面无法解析(") + month + ")";
        session.write_log((sales ? "月份 " : "开票对账 ") + month + " 抓取失败：" + error);
        session.report("error", month + "：" + error);
        out.error = error;
        return out;
    }
    // Only a page that yielded rows is passed on as a fingerprint source; an empty month leaves
    // the stored hint alone.
    if (!rows.empty()) refresh_fingerprint(session.profile->code, t.fingerprint_key, j.body, t.spec.header_anchor);

    // Read after a possible renewal, so the rows carry the name detected under the session that
    // fetched them.
    const std::string customer = row_customer(session);
    for (auto& row : rows) {
        // Invoice rows with a short material code are dropped here, after the empty-page check. A
        // month can thus end accepted with 0 rows.
        if (!sales && !material_code_passes(row)) continue;
        row["period"] = month;
        row["customer"] = customer;
        out.rows.push_back(std::move(row));
    }
    const std::string count = std::to_string(out.rows.size());
    session.write_log((sales ? "已抓取 " : "已抓取开票对账 ") + month + "：" + count + " 行");
    session.report("fetch", month + " 完成：" + count + " 行");
    out.ok = true;
    return out;
}

ReportOutcome fetch_report(PortalSession& session, ReportKind kind, const std::vector<ReportMonth>& months) {
    ReportOutcome out;
    if (auto st = open_account(session); !st.ok) {
        out.error = st.error;
        return out;
    }
    for (const auto& m : months) {
        auto month = fetch_report_month(session, kind, m);
        if (month.ok) out.accepted_periods.push_back(core::period_label(m));
        else out.failed_periods.emplace_back(core::period_label(m), month.error);
        for (auto& r : month.rows) out.rows.push_back(std::move(r));
    }
    const std::string total = std::to_string(out.rows.size());
    session.report("done", kind == ReportKind::Sales ? "共抓取 " + total + " 行明细" : "共抓取开票对账 " + total + " 行明细");
    // Means that the account opened and each month was tried, not that any succeeded: callers must
    // look at failed_periods as well.
    out.ok = true;
    return out;
}

}  // namespace quorin::crawler
