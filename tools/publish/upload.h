#pragma once
// `quor_publish upload`: the tree reaches a CDN or an object store (any rclone remote: S3, GCS,
// Azure, SFTP, WebDAV...) in an order that never serves a release before what it names:
//
//   1. the chunk objects and documents, named after their content and never changed: each copied
//      once, with a long cache lifetime, nothing deleted;
//   2. the launcher executables, which keep their names from release to release;
//   3. the switch: each release.json.sig, then its release.json, each replaced in one upload
//      (whole, on object stores), never deleted and moved into place;
//   4. the record of releases;
//   5. with --prune, once the new release is live: the chunk objects and documents the tree no
//      longer holds (what prune removed from it), never one the release the remote served before
//      this upload names.
//
// A launcher that fetches during steps 1 and 2 gets the release the remote served before, whose
// objects are all still there; after step 3 the new one, whose objects are all there already. One
// that fetches release.json and its signature across the switch sees them mismatched, fails its
// run and gets the new pair on the next. An upload that stops before step 3 leaves the remote
// serving the old release as it was; run it again to finish.
#include <chrono>
#include <ostream>
#include <string>

#include "publish.h"

namespace quor::publish {

struct UploadOptions {
  std::string out_dir;
  std::string to;                  // an rclone remote and path, "remote:path"
  std::string rclone = "rclone";   // the program, on PATH unless a path
  bool prune = false;
  std::chrono::seconds lock_wait = kDefaultLockWaitSeconds;
};

// The Cache-Control the upload gives the objects it copies, for the remotes that keep it (S3, GCS,
// Swift and the others rclone's --header-upload reaches).
inline constexpr const char* kImmutableCacheControl = "public, max-age=31536000, immutable";
inline constexpr const char* kMutableCacheControl = "no-cache";

// Uploads options.out_dir to options.to through rclone as above, holding the tree's lock so that
// no build or prune changes it meanwhile. Checks first that every object each release of the tree
// names is in the tree, uploading nothing otherwise. Reports each step on `out`; rclone's own
// output goes to `err`. Throws PublishError saying what the remote serves when a step fails.
void upload_service_tree(const UploadOptions& options, std::ostream& out, std::ostream& err);

// Throws UsageError unless `to` names an rclone remote and a path without carrying the remote's
// settings (a connection string such as ":s3,secret_access_key=...:bucket" would put them on the
// command line).
void check_upload_destination(const std::string& to);

}  // namespace quor::publish
