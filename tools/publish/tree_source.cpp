#include "tree_source.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "common/text.h"
#include "patch/path_rules.h"
#include "patch/release/signed_document.h"
#include "patch/transfer/transfer.h"
#include "platform/platform.h"
#include "publish.h"

namespace quor::publish {
namespace {

// The launcher's chunk workers share 8 streams; a check with twice as many requests in flight
// covers a CDN's round trips without one server seeing more connections than a couple of players
// bring.
constexpr unsigned kRequestsInFlight = 16;
constexpr unsigned kMaxFolderReaders = 8;

Fetched refused(std::string problem) {
  Fetched fetched;
  fetched.outcome = Fetched::Outcome::refused;
  fetched.problem = std::move(problem);
  return fetched;
}

Fetched missing() {
  Fetched fetched;
  fetched.outcome = Fetched::Outcome::missing;
  return fetched;
}

std::string without_leading_slashes(const std::string& address) {
  return address.substr(std::min(address.find_first_not_of('/'), address.size()));
}

// What stands at `name` in `folder` in the way of reading it as a plain file; `shown` names it in
// the problem ("it" for the object itself, its path for a folder on the way).
Fetched refusal_of_entry(const platform::HeldFolder& folder, const std::string& name,
                         const std::string& shown) {
  platform::FolderEntry entry;
  if (!folder.entry(name, entry)) return missing();
  if (entry.kind == platform::EntryKind::folder) return refused(shown + " is a folder");
  if (entry.kind == platform::EntryKind::file) return refused(shown + " cannot be opened");
  if (platform::is_symbolic_link(folder.path() + "/" + name)) {
    return refused(shown + " is a link, which is never followed");
  }
  return refused(shown + " is not a plain file (a FIFO, a socket or a device), never read");
}

class FolderSource : public TreeSource {
 public:
  explicit FolderSource(const std::string& folder) : name_(folder) {
    if (!root_.open(folder)) throw PublishError("cannot open the tree " + folder);
  }

  Fetched fetch(const std::string& address, const FetchRule& rule,
                std::string* recycled) const override {
    if (patch::is_absolute_url(address)) {
      Fetched outside;
      outside.outcome = Fetched::Outcome::outside_tree;
      return outside;
    }
    const std::string relative = without_leading_slashes(address);
    // Never "..", an absolute path or an empty element: the address stays inside the tree.
    if (!patch::is_safe_manifest_path(relative) || relative.back() == '/') {
      return refused("it is not a path inside the tree");
    }
    std::string folder_path, name;
    const std::size_t slash = relative.rfind('/');
    if (slash != std::string::npos) folder_path = relative.substr(0, slash);
    name = relative.substr(slash == std::string::npos ? 0 : slash + 1);

    platform::HeldFolder inner;
    const platform::HeldFolder* folder = &root_;
    if (!folder_path.empty()) {
      if (!inner.open_inside(root_, folder_path, false)) return refusal_of_folder(folder_path);
      folder = &inner;
    }
    platform::HeldFile file;
    if (!file.open_plain(*folder, name)) return refusal_of_entry(*folder, name, "it");
    return read_opened(file, rule, recycled);
  }

  const std::string& name() const override { return name_; }
  bool offline() const override { return true; }

  unsigned parallel_checks() const override {
    return std::clamp(std::thread::hardware_concurrency(), 2u, kMaxFolderReaders);
  }

 private:
  // Why the folders of a path cannot be entered: the first element that is missing, a link or
  // anything but a folder.
  Fetched refusal_of_folder(const std::string& folder_path) const {
    std::string reached;
    std::size_t from = 0;
    while (from <= folder_path.size()) {
      const std::size_t end = std::min(folder_path.find('/', from), folder_path.size());
      const std::string level = folder_path.substr(from, end - from);
      platform::HeldFolder parent;
      const platform::HeldFolder* at = &root_;
      if (!reached.empty()) {
        if (!parent.open_inside(root_, reached, false)) break;
        at = &parent;
      }
      platform::FolderEntry entry;
      const std::string shown = reached.empty() ? level : reached + "/" + level;
      if (!at->entry(level, entry)) return missing();
      if (entry.kind != platform::EntryKind::folder) return refusal_of_entry(*at, level, shown);
      reached = shown;
      from = end + 1;
    }
    return refused(folder_path + " cannot be opened");
  }

  static Fetched read_opened(platform::HeldFile& file, const FetchRule& rule,
                             std::string* recycled) {
    platform::FileInfo info;
    if (!file.info(info)) return refused("it cannot be examined");
    if (info.size > rule.max_bytes) {
      return refused("it is larger than the " + std::to_string(rule.max_bytes) +
                     " bytes a launcher accepts");
    }
    Fetched fetched;
    if (recycled != nullptr) fetched.body.swap(*recycled);
    fetched.body.resize(static_cast<std::size_t>(info.size));
    std::uint64_t offset = 0;
    while (offset < info.size) {
      const long long got = file.read_at(offset, fetched.body.data() + offset,
                                         static_cast<std::size_t>(info.size - offset));
      if (got <= 0) {
        fetched.outcome = Fetched::Outcome::failed;
        fetched.problem = got < 0 ? "a read failed" : "it became shorter while it was read";
        return fetched;
      }
      offset += static_cast<std::uint64_t>(got);
    }
    fetched.outcome = Fetched::Outcome::ok;
    return fetched;
  }

  std::string name_;
  platform::HeldFolder root_;
};

class HttpSource : public TreeSource {
 public:
  explicit HttpSource(const std::string& base_url)
      : name_(base_url), mirrors_{strip_trailing_slashes(base_url)} {
    session_ = patch::open_transfer_session();
    if (session_ == nullptr) throw PublishError("cannot open an HTTP session");
  }
  ~HttpSource() override { patch::close_transfer_session(session_); }
  HttpSource(const HttpSource&) = delete;
  HttpSource& operator=(const HttpSource&) = delete;

  Fetched fetch(const std::string& address, const FetchRule& rule,
                std::string* recycled) const override {
    // Exactly as a launcher with this one server in its list fetches the object: an address
    // outside the tree as it stands, a path on the server with the full time-out and retries.
    patch::TransferResult got =
        patch::is_absolute_url(address)
            ? patch::transfer_get_with_retry(session_, address, rule.timeout_ms,
                                             rule.absolute_retries, {}, nullptr, rule.max_bytes,
                                             recycled)
            : patch::transfer_get_from_mirrors(session_, mirrors_, address, rule.timeout_ms, {},
                                               nullptr, rule.max_bytes, recycled);
    Fetched fetched;
    fetched.body = std::move(got.body);
    if (got.ok) {
      fetched.outcome = Fetched::Outcome::ok;
    } else if (got.status == 404 || got.status == 410) {
      fetched.outcome = Fetched::Outcome::missing;
    } else {
      fetched.outcome = Fetched::Outcome::failed;
      fetched.problem = got.error;
      fetched.unanswered = got.status == 0;
    }
    return fetched;
  }

  const std::string& name() const override { return name_; }
  bool offline() const override { return false; }
  unsigned parallel_checks() const override { return kRequestsInFlight; }

 private:
  std::string name_;
  std::vector<std::string> mirrors_;
  patch::TransferSession* session_ = nullptr;
};

}  // namespace

std::unique_ptr<TreeSource> open_folder_source(const std::string& folder) {
  return std::make_unique<FolderSource>(folder);
}

std::unique_ptr<TreeSource> open_http_source(const std::string& base_url) {
  return std::make_unique<HttpSource>(base_url);
}

}  // namespace quor::publish
