#pragma once
// A tree keeps its release key. Launchers carry the one key they were built with and refuse a
// release signed by any other (SECURITY ERROR, PLAY blocked), so a build or resign with another
// key over a served tree would lock every player out. Each release names the public half of the
// key that signed it ("signing_key"); a publish over a tree whose served release another key
// signed is refused before anything is written, unless the operator changes the realm's key on
// purpose (--new-key).
#include <ostream>
#include <string>

#include "common/json.h"
#include "signing_key.h"

namespace quor::publish {

inline constexpr const char* kSigningKeyMember = "signing_key";

// What the release a tree serves says about the key that signed it.
struct ServedKey {
  bool serves_release = false;   // release.json is there
  bool signed_by_this = false;   // release.json.sig is the given key's signature of it
  std::string named;             // the public key its "signing_key" names (lower case); or empty
  bool signed_by_named = false;  // release.json.sig verifies under `named`
};

// Reads `tree`/release.json and its signature; nothing of the tree is changed.
ServedKey served_key(const std::string& tree, const SigningKey& key);

// What a publish does to the tree's key.
struct KeyChange {
  bool changes = false;  // --new-key, from another key
  std::string from;      // the key replaced; empty when the served release names none
};

// Checks that `key` (loaded from `key_file`) may sign over `tree` (empty: nothing to check).
// Throws PublishError naming both keys when the served release is another key's, ending with
// `remedy`; with `new_key`, throws when there is nothing to change (no release served, or one
// this key signed) and returns the change. A served release that names this key but no longer
// matches its signature passes with a warning on `err`: the publish replaces it.
KeyChange check_tree_key(const std::string& tree, const SigningKey& key,
                         const std::string& key_file, bool new_key, const std::string& remedy,
                         std::ostream& err);

// What a change of the realm's key means for players, for the operator to read.
std::string key_change_notice(const std::string& tree, const KeyChange& change,
                              const SigningKey& key);

// Sets the release's "signing_key" to the public half of `key`.
void name_signing_key(Json& release, const SigningKey& key);

}  // namespace quor::publish
