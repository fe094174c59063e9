/*
 * Carries a crawl's steps out as events and log lines: the callback made by crawl_progress ends in
 * emit_progress, which builds the payload and hands it to the application, while log lines go to a
 * list the caller owns. The callbacks hold references, so what they were made from must outlive
 * them.
 */
#include "crawl/progress.hpp"

namespace quorin::crawl {

// Anything but Sales gives "invoice", so a further CrawlKind would need its own word here.
const char* kind_word(CrawlKind kind) { return kind == CrawlKind::Sales ? "sale" : "invoice"; }

json progress_payload(std::uint64_t done, std::uint64_t total, const std::string& name, const std::string& stage,
                      const std::string& msg, CrawlKind kind) {
    return json{{"done", done}, {"total", total}, {"name", name}, {"stage", stage}, {"msg", msg},
                {"kind", kind_word(kind)}};
}

void emit_progress(const core::App& app, std::uint64_t done, std::uint64_t total, const std::string& name,
                   const std::string& stage, const std::string& msg, CrawlKind kind) {
    try {
        app.emit(kProgressEvent, progress_payload(done, total, name, stage, msg, kind));
    } catch (...) {
        // The overlay misses one step; the crawl itself is unaffected.
    }
}

crawler::LogFn push_crawl_log(std::vector<std::string>& lines) {
    return [&lines](const std::string& line) { lines.push_back(line); };
}

crawler::ProgressFn crawl_progress(const core::App& app, const std::uint64_t& done, const std::uint64_t& total,
                                   const std::string& name, CrawlKind kind) {
    // Only kind is copied; a temporary string passed as name would dangle.
    return [&app, &done, &total, &name, kind](const std::string& stage, const std::string& msg) {
        emit_progress(app, done, total, name, stage, msg, kind);
    };
}

crawler::ProgressFn no_progress() {
    return [](const std::string&, const std::string&) {};
}

}  // namespace quorin::crawl
