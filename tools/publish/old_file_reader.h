#pragma once
// The bytes of a file an earlier release lists, read back from the chunk objects of the tree
// that served it, one chunk at a time.
#include <cstddef>
#include <string>

#include "published_manifest.h"

namespace quor::publish {

// A read fails at the first object that is missing or does not decompress to its chunk.
class OldFileReader {
 public:
  OldFileReader(const std::string& tree, const ListedFile& file) : tree_(tree), file_(file) {}

  // Up to `length` bytes; 0 at the end of the file, -1 when an object failed.
  long long read(char* into, std::size_t length);
  bool failed() const { return failed_; }

 private:
  bool next_chunk();

  const std::string& tree_;
  const ListedFile& file_;
  std::size_t next_ = 0;
  std::string raw_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

}  // namespace quor::publish
