#pragma once
// The page's actions: every message the page posts arrives here on the UI thread.
#include <string>

namespace quor::app {

// Decodes one page message ({"action": ..., ...}) and performs it. Never fails outward: any error
// (malformed JSON, a member of the wrong type, a failure in a called step) ends the action
// silently where it happened; changes already made in memory stay.
void dispatch_page_message(const std::string& text);

}  // namespace quor::app
