#pragma once
// Everything about a folder that a run could change: for every entry below it (links not
// followed), its kind, size, permissions, last-write and status-change times to the nanosecond,
// and a file's content (its digest) or a link's target; "." is the folder itself. Two equal states mean that nothing was written,
// created, removed, renamed or touched.
#include <map>
#include <string>

namespace quor::test {

std::map<std::string, std::string> folder_state(const std::string& dir);

}  // namespace quor::test
