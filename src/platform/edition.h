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
  // The web view's profile folder, in the data folder.
  const char* web_view_folder_name;
  // The message box when the web view cannot be created: its caption, and its text as a printf
  // format taking the step's name (%s) and the library's error code (%08lX).
  const char* view_failure_caption;
  const char* view_failure_format;
  // The launcher's own file name, as a player sees it in the messages below and in the page.
  const char* program_name;
  // The swap process's message boxes: the executable could not be replaced; it was replaced but
  // could not be started again.
  const char* replace_failure_text;
  const char* relaunch_failure_text;
  // How a player whose launcher cannot replace itself gets a newer one: after the sentence that
  // says it is available and why this copy cannot update itself, for a launcher this user may not
  // replace, and for one a package manager installed.
  const char* locked_launcher_advice;
  const char* packaged_launcher_advice;
};

const LauncherEdition& launcher_edition();

}  // namespace quor::platform
