/*
 * Writes each report line to one stream and redraws a passing progress line on another,
 * remembering whether one is showing so that it is erased before the next report line. Faults and
 * warnings are counted as they are printed; the caller draws its verdict from the fault count.
 */
#include "verify_report.h"

#include <cstdio>

namespace quor::publish {

void VerifyReport::line(const std::string& text) {
  // Only progress() sets this flag, and it returns early on a null stream, so progress_ is not
  // null here.
  if (progress_shown_) {
    // Back to the start of the progress line and clear it, so the report reads whole.
    *progress_ << "\r\033[K" << std::flush;
    progress_shown_ = false;
  }
  out_ << text << "\n" << std::flush;
}

void VerifyReport::note(const std::string& text) { line(text); }

void VerifyReport::fault(const std::string& what) {
  ++faults_;
  line("fault: " + what);
}

void VerifyReport::warning(const std::string& what) {
  ++warnings_;
  line("warning: " + what);
}

void VerifyReport::progress(const std::string& text) {
  if (progress_ == nullptr) return;
  *progress_ << "\r\033[K" << text << std::flush;
  progress_shown_ = true;
}

std::string counted(std::uint64_t count, const std::string& singular, const std::string& plural) {
  return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

std::string byte_amount(std::uint64_t bytes) {
  char text[32];
  if (bytes >= 1048576) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  } else if (bytes >= 1024) {
    // Rounds to whole KiB: 1536 bytes print as "2 KiB".
    std::snprintf(text, sizeof text, "%.0f KiB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

}  // namespace quor::publish
