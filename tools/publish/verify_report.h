#pragma once
// What `quor_publish verify` tells the operator: a line for each thing checked, one line for each
// fault ("fault: " and what is wrong with which object) and each warning, as they are found, and
// on a terminal a progress line that the next line replaces. Used by the checking thread alone.
#include <cstdint>
#include <ostream>
#include <string>

namespace quor::publish {

class VerifyReport {
 public:
  // `progress`: where the progress line goes (a terminal), or null for none.
  VerifyReport(std::ostream& out, std::ostream* progress) : out_(out), progress_(progress) {}

  void note(const std::string& line);
  // Something a launcher installing from the tree would fail at, or a part of the tree that is
  // not as its release says.
  void fault(const std::string& what);
  // Something that does not stop an install but will, or costs players.
  void warning(const std::string& what);
  // Replaces the progress line; nothing without a terminal.
  void progress(const std::string& line);

  std::uint64_t faults() const { return faults_; }
  std::uint64_t warnings() const { return warnings_; }

 private:
  void line(const std::string& text);

  std::ostream& out_;
  std::ostream* progress_;
  bool progress_shown_ = false;
  std::uint64_t faults_ = 0;
  std::uint64_t warnings_ = 0;
};

// "1 chunk", "3 chunks".
std::string counted(std::uint64_t count, const std::string& singular, const std::string& plural);

// "1.5 MiB", "312 KiB", "12 bytes".
std::string byte_amount(std::uint64_t bytes);

}  // namespace quor::publish
