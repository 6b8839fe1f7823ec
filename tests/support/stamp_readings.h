#pragma once
// Two readings of one stamp cache held side by side (the fast reader and the JSON library's), for
// the tests that require them to agree: the same stamps, or the same type error.
#include <algorithm>
#include <string>
#include <vector>

#include "patch/install_state.h"

namespace quor::test {

struct StampReading {
  bool threw = false;
  std::string error;  // the type error's message
  patch::StampTable stamps;
};

// Runs `read`, which returns a StampTable; a type error becomes part of the reading.
template <typename Read>
StampReading read_stamps_with(Read read) {
  StampReading reading;
  try {
    reading.stamps = read();
  } catch (const nlohmann::json::type_error& error) {
    reading.threw = true;
    reading.error = error.what();
  }
  return reading;
}

// "path=size/mtime/sha256;" for every stamp in path order, so that equal tables read alike
// whatever order their hashing put them in.
inline std::string describe_stamps(const patch::StampTable& table) {
  std::vector<std::string> lines;
  for (const auto& [path, stamp] : table) {
    lines.push_back(path + "=" + std::to_string(stamp.size) + "/" + std::to_string(stamp.mtime) +
                    "/" + stamp.sha256 + ";");
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

}  // namespace quor::test
