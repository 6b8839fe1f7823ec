#pragma once
// What every fuzz target shares: the input as text, a scratch folder, and the one way a target
// reports a broken rule. A broken rule aborts, which libFuzzer and the corpus runner both report
// as a failure of that input.
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quor::fuzz {

inline std::string input_text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Prints the rule and aborts.
[[noreturn]] void rule_broken(const std::string& rule);

inline void require(bool holds, const char* rule) {
  if (!holds) rule_broken(rule);
}

// A private folder made on first use and removed when the process exits.
const std::string& scratch_dir();

// Makes the per-user data folder a private scratch folder, so no target touches the real one.
void use_scratch_data_dir();

}  // namespace quor::fuzz
