#pragma once
// Edits of the documents a Realm serves, signed again with the test key: for tests that need a
// release the publisher would never make.
#include <functional>
#include <string>

#include "common/json.h"
#include "support/realm_fixture.h"

namespace quor::test {

// The served manifest, parsed.
Json served_manifest(const Realm& realm);
// The manifest's element for `path`; throws std::runtime_error when it lists none.
Json& manifest_entry(Json& manifest, const std::string& path);

// Replaces the served manifest with an edited one. The release then offers the plain form only,
// under a signature over the edited bytes; the verification index stays as published, so a
// repair fetches this manifest itself.
void edit_served_manifest(const Realm& realm, const std::function<void(Json& manifest)>& edit);

// Replaces the served verification index with an edited one (its text, one line per file),
// signed anew.
void edit_served_index(const Realm& realm, const std::function<void(std::string& text)>& edit);

}  // namespace quor::test
