/*
 * Edits documents in a realm's served tree and keeps sizes and signatures in step with the new
 * bytes. Each edit writes the document at its existing address, then records the change in
 * release.json, which edit_release signs last.
 */
#include "support/served_release.h"

#include <zstd.h>

#include <stdexcept>

#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "support/zstd_frames.h"

namespace quor::test {

Json served_manifest(const Realm& realm) {
  return Json::parse(read_file(realm.document("manifest_url")));
}

// The reference points into `manifest`, so it is good only while the file list is not resized.
Json& manifest_entry(Json& manifest, const std::string& path) {
  for (Json& file : manifest["files"]) {
    if (file["path"] == path) return file;
  }
  throw std::runtime_error("not in the manifest: " + path);
}

void edit_served_manifest(const Realm& realm, const std::function<void(Json& manifest)>& edit) {
  Json manifest = served_manifest(realm);
  edit(manifest);
  // Serialised once, so the file and both signatures cover identical bytes.
  const std::string bytes = manifest.dump();
  write_file(realm.document("manifest_url"), bytes);
  realm.resign(realm.document_address("manifest_url"));
  realm.edit_release([&](Json& release) {
    release.erase("manifest_zst_url");
    release["manifest_sig"] = sign_hex(bytes);
  });
}

void edit_served_index(const Realm& realm, const std::function<void(std::string& text)>& edit) {
  const std::string address = realm.document_address("verify_zst_url");
  const Json release = Json::parse(read_file(realm.service("release.json")));
  // The buffer needs its full size before decompression, and the release is where that size is
  // recorded.
  std::string text(release["verify_raw_size"].get<std::uint64_t>(), '\0');
  const std::string compressed = read_file(realm.service(address));
  ZSTD_decompress(text.data(), text.size(), compressed.data(), compressed.size());
  edit(text);
  write_file(realm.service(address), zstd_compress(text));
  realm.edit_release([&](Json& r) {
    // Taken after the edit, since a later edit sizes its buffer from this field.
    r["verify_raw_size"] = text.size();
    r["verify_sig"] = sign_hex(text);
  });
}

}  // namespace quor::test
