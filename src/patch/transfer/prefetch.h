#pragma once
// Documents fetched ahead. A run knows several of the documents it will read as soon as it has
// the release (the signature, the patch notes, the verification index, the manifest), and each
// is one round trip away: asked one after another they cost a round trip each before the first
// chunk, asked together one for all. A prefetch starts a document's download on a thread of its
// own; the first caller that asks the transfer layer for the same document with the same limit
// then waits for that download and takes its result instead of asking again. Nothing is trusted
// for having been fetched early: its reader checks it as it checks any download.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "patch/transfer/transfer.h"

namespace quor::patch {

class Prefetches {
 public:
  using Fetch = std::function<TransferResult(const std::atomic<bool>* stop)>;

  Prefetches() = default;
  Prefetches(const Prefetches&) = delete;
  Prefetches& operator=(const Prefetches&) = delete;
  ~Prefetches() { stop(); }

  // Starts `fetch` under `key` on a thread of its own, unless a fetch is there under that key.
  // Any thread. Should no thread start, nothing is fetched ahead.
  void start(const std::string& key, std::uint64_t max_body, Fetch fetch);
  // The result of the fetch started under `key` for `max_body`, once it has ended; nothing when
  // none was started (or it was taken already). Any thread.
  std::optional<TransferResult> take(const std::string& key, std::uint64_t max_body);
  // Ends the fetches nobody took (their transfers stop) and waits for their threads.
  void stop();

 private:
  struct Slot {
    std::uint64_t max_body = 0;
    bool done = false;
    TransferResult result;
  };

  // The fetches' threads are detached: each one's last touch of this object is its count going
  // down under the lock, which stop() waits for.
  std::mutex lock_;
  std::condition_variable finished_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;  // not taken yet
  int running_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace quor::patch
