#pragma once
#include <nlohmann/json.hpp>

namespace quor {
// One dynamic JSON value type for every document, message and state file. Objects keep their
// members in ascending key order, which makes every dump deterministic.
using Json = nlohmann::json;
}  // namespace quor
