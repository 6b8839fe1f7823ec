/*
 * Lets a caller change the parsed release.json, then writes it back before signing, because resign
 * reads the file from disk.
 */
#pragma once
#include <nlohmann/json.hpp>

namespace quor::test {

template <typename Edit>
void Realm::edit_release(Edit edit) const {
  nlohmann::json release = nlohmann::json::parse(read_file(service("release.json")));
  edit(release);
  write_file(service("release.json"), release.dump(2) + "\n");
  resign("release.json");
}

}  // namespace quor::test
