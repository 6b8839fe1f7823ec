#pragma once
// What differs between the launcher's editions in the names of its own files. Each edition's
// platform folder defines the one record.
namespace quor::platform {

struct LauncherEdition {
  // Appended to "launcher_version", "launcher_url" and "launcher_sha256": the release members
  // that describe this edition's launcher executable.
  const char* release_member_suffix;
  // Where the mirrors keep this edition's launcher, relative to a base address.
  const char* mirror_path;
  // The name of a downloaded launcher awaiting its swap, in the data folder.
  const char* staged_file_name;
};

const LauncherEdition& launcher_edition();

}  // namespace quor::platform
