// How a crawl reports: log lines into a list that the command hands back as `logs`, and
// progress reports as "crawler-progress" events that drive the page's waiting overlay.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "crawler/session.hpp"

namespace quorin::crawl {

inline constexpr const char* kProgressEvent = "crawler-progress";

enum class CrawlKind { Sales, Invoice };

// "sale" or "invoice": the progress payload's `kind` and the fetch log's kind word.
const char* kind_word(CrawlKind kind);

// {"done", "kind", "msg", "name", "stage", "total"}: the payload of one report.
json progress_payload(std::uint64_t done, std::uint64_t total, const std::string& name, const std::string& stage,
                      const std::string& msg, CrawlKind kind);

// Emits one report to every page; a failed emit is dropped, the crawl goes on.
void emit_progress(const core::App& app, std::uint64_t done, std::uint64_t total, const std::string& name,
                   const std::string& stage, const std::string& msg, CrawlKind kind);

// A log callback appending each line, unchanged, to `lines`.
crawler::LogFn push_crawl_log(std::vector<std::string>& lines);

// A progress callback for one account of a period crawl. It reads the run's counters
// through the references at every report, so a report shows them as they stand then.
crawler::ProgressFn crawl_progress(const core::App& app, const std::uint64_t& done, const std::uint64_t& total,
                                   const std::string& name, CrawlKind kind);

// For the sessions of the sign-in test and the single-account crawl, which send no event.
crawler::ProgressFn no_progress();

}  // namespace quorin::crawl
