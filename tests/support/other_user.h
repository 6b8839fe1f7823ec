#pragma once
// What a player who is not root meets, for a test suite that runs as root on the build machines:
// a piece of this test process run in a forked copy of it under another account, and the marks
// (immutable, append-only) that deny a change even to root.
#include <chrono>
#include <functional>
#include <string>

namespace quor::test {

// The account the copy runs as: nobody, which owns nothing a test makes unless the test gives
// it.
constexpr unsigned kOtherUser = 65534;

// True when this process may run code as kOtherUser (it is root).
bool can_run_as_other_user();

// Runs `body` in a forked copy of this process (run_forked: the caller must be single-threaded)
// that has given up root for kOtherUser, with no supplementary groups. The copy's exit code:
// `body`'s result, or 125 when the account could not be taken.
int run_as_other_user(const std::function<int()>& body,
                      std::chrono::milliseconds kill_after = std::chrono::seconds(120));

// Gives `path` to kOtherUser (owner and group). False when it could not.
bool give_to_other_user(const std::string& path);

// Sets or clears the immutable mark (chattr +i) of a file or folder; `append_only` the
// append-only one (chattr +a) instead. False when this process or the file system cannot (only
// root may, and not every file system keeps the marks).
bool set_unchangeable_mark(const std::string& path, bool on, bool append_only = false);

// A mark set for the life of this object, cleared again on its destruction so that the folder
// can be removed. `set()` is false when the mark could not be set.
class UnchangeableMark {
 public:
  explicit UnchangeableMark(std::string path, bool append_only = false);
  ~UnchangeableMark();
  UnchangeableMark(const UnchangeableMark&) = delete;
  UnchangeableMark& operator=(const UnchangeableMark&) = delete;
  bool set() const { return set_; }

 private:
  std::string path_;
  bool append_only_;
  bool set_;
};

}  // namespace quor::test
