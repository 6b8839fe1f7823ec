#pragma once
// Where `quor_publish verify` reads a service tree from. A base address is fetched with the
// launcher's own transfer layer (its session and user agent, its retries, resumes and time-outs),
// so that the check meets what players meet at that server: a CDN that answers 404 for a chunk, a
// cache that serves an old release.json. A folder is read with the bounds a launcher applies to
// the same objects downloaded, and as a tree others may have written: no element of a path is
// ever followed through a link, and anything but a plain file (a FIFO, a device) is refused
// without being opened for reading, so a hostile tree can neither lead the check out of itself,
// nor make it hold a huge file, nor block it.
#include <cstdint>
#include <memory>
#include <string>

namespace quor::publish {

// How a launcher fetches one kind of object: its time-out, the retries of an address outside the
// tree, and the largest object it accepts.
struct FetchRule {
  std::int32_t timeout_ms = 12000;
  std::int32_t absolute_retries = 2;
  std::uint64_t max_bytes = 0;
};

struct Fetched {
  enum class Outcome {
    ok,
    missing,       // not there (HTTP 404 or 410; no entry of that name)
    refused,       // there, but not a plain file within the bounds (`problem` says what)
    failed,        // not obtained (`problem` is the transfer's error)
    outside_tree,  // an absolute address, and the source is a folder checked offline
  };
  Outcome outcome = Outcome::failed;
  std::string body;
  std::string problem;
  // Failed without any answer from the server (no connection, a time-out before a status).
  bool unanswered = false;
  bool ok() const { return outcome == Outcome::ok; }
};

class TreeSource {
 public:
  virtual ~TreeSource() = default;
  // `address` as a release writes it: a path relative to the tree (leading "/" dropped, as the
  // launcher drops it), or an absolute http:// or https:// address. `recycled`, when given, is a
  // buffer whose memory the body takes over. Safe to call from many threads at once.
  virtual Fetched fetch(const std::string& address, const FetchRule& rule,
                        std::string* recycled = nullptr) const = 0;
  // The folder or the base address, as messages name it.
  virtual const std::string& name() const = 0;
  // A folder, read without the network: addresses outside the tree are not fetched.
  virtual bool offline() const = 0;
  // How many objects are best checked at once: requests in flight for a server, reading threads
  // for a folder.
  virtual unsigned parallel_checks() const = 0;
};

// The folder `folder`, which may itself be reached through a link (the operator named it).
// Throws PublishError when it cannot be opened.
std::unique_ptr<TreeSource> open_folder_source(const std::string& folder);

// The tree served at `base_url` (http:// or https://), and only there: the release's further
// mirrors are not asked, so that each server is checked for itself. Throws PublishError when no
// transfer session can be opened.
std::unique_ptr<TreeSource> open_http_source(const std::string& base_url);

}  // namespace quor::publish
