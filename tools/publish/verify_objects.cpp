#include "verify_objects.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "patch/repair/chunk_object.h"
#include "patch/repair/file_delta.h"
#include "patch/sha256.h"
#include "patch/worker_group.h"

namespace quor::publish {
namespace {

// All objects and decompressed chunks held at once, by every worker together. An object larger
// than the whole budget (a launcher executable can be) is checked alone.
constexpr std::uint64_t kMemoryBudget = 512ull * 1024 * 1024;
// A worker keeps its buffers from object to object, except after one larger than this: the
// memory of a rare large object is given back rather than held for the rest of the run.
constexpr std::size_t kKeptBufferBytes = 16u * 1024 * 1024;
// So many objects in a row without any answer from the server: it is gone, and waiting out every
// remaining object's time-outs would take hours for nothing.
constexpr int kGiveUpAfterUnanswered = 16;
constexpr std::int32_t kChunkTimeoutMs = 15000;
constexpr auto kProgressPeriod = std::chrono::milliseconds(200);

class MemoryBudget {
 public:
  // Waits until `wanted` bytes (at most the whole budget) are free, or `stop` is set; returns the
  // amount taken, to be given back.
  std::uint64_t take(std::uint64_t wanted, const std::atomic<bool>& stop) {
    const std::uint64_t amount = std::min(wanted, kMemoryBudget);
    std::unique_lock<std::mutex> guard(lock_);
    freed_.wait(guard, [&] { return used_ + amount <= kMemoryBudget || stop.load(); });
    used_ += amount;
    return amount;
  }

  void give_back(std::uint64_t amount) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      used_ -= amount;
    }
    freed_.notify_all();
  }

  // Wakes every waiter, to see the stop flag.
  void wake_all() {
    std::lock_guard<std::mutex> guard(lock_);
    freed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
};

// A fault, or a warning, found by a worker for the checking thread to report.
struct Finding {
  bool is_warning = false;
  std::string text;
};

// What the workers share with the checking thread.
struct CheckShared {
  CheckShared(const TreeSource& source, const std::vector<ObjectToCheck>& objects)
      : source(source), objects(objects) {}
  const TreeSource& source;
  const std::vector<ObjectToCheck>& objects;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> checked{0};
  std::atomic<std::uint64_t> fetched_bytes{0};
  std::atomic<int> unanswered_in_a_row{0};
  std::atomic<bool> stop{false};
  std::atomic<int> active{0};
  MemoryBudget budget;
  patch::Wakeup all_done;
  std::mutex lock;  // guards the two below
  std::vector<Finding> found;       // not yet reported
  std::string gave_up_after;        // the last error when the server stopped answering
};

std::string sha256_text(const std::string& bytes) {
  return patch::sha256_hex(bytes.data(), bytes.size());
}

// The fault of a chunk object obtained whole; empty when it is as listed.
std::string chunk_fault(const ObjectToCheck& object, const std::string& compressed,
                        std::string& raw) {
  const patch::ChunkRef& listed = object.chunk;
  const std::string name = object.label + " " + object.address;
  // The launcher hashes the compressed object only to explain a chunk that failed; here it is
  // always compared, since a tree whose objects differ from their listing is damaged either way.
  const bool compressed_differs =
      !listed.zst_sha256.empty() && sha256_text(compressed) != listed.zst_sha256;
  patch::ChunkRef plain = listed;
  plain.zst_sha256.clear();
  switch (patch::check_chunk_object(plain, compressed, raw)) {
    case patch::ChunkObjectVerdict::undecodable:
      return name + " does not decompress to its listed " + std::to_string(listed.raw_size) +
             " bytes";
    case patch::ChunkObjectVerdict::other_bytes:
      return name + " decompresses to other bytes than its listed digest " + listed.sha256;
    case patch::ChunkObjectVerdict::compressed_differs:
    case patch::ChunkObjectVerdict::intact:
      break;
  }
  if (compressed_differs) {
    return name + " decompresses to its chunk but is not the object listed (its compressed "
                  "digest differs from " + listed.zst_sha256 + ")";
  }
  return {};
}

// The fault of one object as fetched; empty when it is as listed.
std::string object_fault(const ObjectToCheck& object, const Fetched& fetched, std::string& raw) {
  const std::string name = object.label + " " + object.address;
  switch (fetched.outcome) {
    case Fetched::Outcome::ok:
      break;
    case Fetched::Outcome::missing:
      return "missing " + name;
    case Fetched::Outcome::refused:
      return name + " refused: " + fetched.problem;
    case Fetched::Outcome::failed:
      return name + " cannot be fetched: " + fetched.problem;
    case Fetched::Outcome::outside_tree:
      return name + " is outside the tree";
  }
  if (object.is_chunk) return chunk_fault(object, fetched.body, raw);
  if (sha256_text(fetched.body) != object.sha256) {
    return name + " differs from its listed digest " + object.sha256;
  }
  if (object.delta_file_size != 0 &&
      !patch::is_delta_frame_for(fetched.body, object.delta_file_size)) {
    return name + " is not one zstd frame of its file's " +
           std::to_string(object.delta_file_size) + " bytes";
  }
  return {};
}

void add_finding(CheckShared& shared, bool is_warning, std::string text) {
  std::lock_guard<std::mutex> guard(shared.lock);
  shared.found.push_back(Finding{is_warning, std::move(text)});
}

// A server that answers nothing for many objects in a row is not asked for the rest.
void count_answer(CheckShared& shared, const Fetched& fetched) {
  if (!fetched.unanswered) {
    shared.unanswered_in_a_row = 0;
    return;
  }
  if (++shared.unanswered_in_a_row < kGiveUpAfterUnanswered) return;
  {
    std::lock_guard<std::mutex> guard(shared.lock);
    if (shared.gave_up_after.empty()) shared.gave_up_after = fetched.problem;
  }
  shared.stop = true;
  shared.budget.wake_all();
}

// A worker's own buffers, kept from object to object: fresh memory costs a page fault per page.
struct WorkerBuffers {
  std::string compressed;
  std::string raw;

  void trim() {
    if (compressed.capacity() > kKeptBufferBytes) std::string().swap(compressed);
    if (raw.capacity() > kKeptBufferBytes) std::string().swap(raw);
  }
};

std::uint64_t memory_needed(const ObjectToCheck& object) {
  return object.rule.max_bytes + (object.is_chunk ? object.chunk.raw_size : 0);
}

void check_one(CheckShared& shared, const ObjectToCheck& object, WorkerBuffers& buffers) {
  const std::uint64_t held = shared.budget.take(memory_needed(object), shared.stop);
  Fetched fetched;
  std::string fault;
  if (!shared.stop.load()) {
    fetched = shared.source.fetch(object.address, object.rule, &buffers.compressed);
    try {
      fault = object_fault(object, fetched, buffers.raw);
    } catch (const std::bad_alloc&) {
      fault = object.label + " " + object.address + " not checked: out of memory";
    }
  }
  if (fetched.ok()) shared.fetched_bytes += fetched.body.size();
  buffers.compressed = std::move(fetched.body);
  buffers.trim();
  shared.budget.give_back(held);
  if (shared.stop.load()) return;
  count_answer(shared, fetched);
  if (fault.empty()) {
    ++shared.checked;
  } else if (fetched.outcome == Fetched::Outcome::missing && !object.missing_warning.empty()) {
    add_finding(shared, true, object.missing_warning);
  } else if (!shared.stop.load()) {
    add_finding(shared, false, std::move(fault));
  }
  ++shared.done;
}

void check_worker(CheckShared& shared) {
  // Nothing may leave a thread body: an escaping exception would end the whole process.
  try {
    WorkerBuffers buffers;
    while (!shared.stop.load()) {
      const std::uint64_t i = shared.next.fetch_add(1);
      if (i >= shared.objects.size()) break;
      check_one(shared, shared.objects[i], buffers);
    }
  } catch (const std::exception& error) {
    add_finding(shared, false, std::string("checking stopped: ") + error.what());
    shared.stop = true;
    shared.budget.wake_all();
  }
  if (--shared.active == 0) shared.all_done.notify();
}

void report_found(CheckShared& shared, VerifyReport& report) {
  std::vector<Finding> found;
  {
    std::lock_guard<std::mutex> guard(shared.lock);
    found.swap(shared.found);
  }
  for (const Finding& finding : found) {
    if (finding.is_warning) {
      report.warning(finding.text);
    } else {
      report.fault(finding.text);
    }
  }
}

std::string progress_text(const CheckShared& shared) {
  return "checked " + std::to_string(shared.done.load()) + " of " +
         std::to_string(shared.objects.size()) + " objects, " +
         byte_amount(shared.fetched_bytes.load());
}

}  // namespace

FetchRule chunk_fetch_rule(const patch::ChunkRef& chunk) {
  FetchRule rule;
  rule.timeout_ms = kChunkTimeoutMs;
  rule.max_bytes = patch::chunk_body_limit(chunk);
  return rule;
}

ObjectTotals check_objects(const TreeSource& source, const std::vector<ObjectToCheck>& objects,
                           VerifyReport& report) {
  CheckShared shared(source, objects);
  const auto workers = static_cast<int>(
      std::min<std::size_t>(objects.size(), source.parallel_checks()));
  shared.active = workers;
  {
    patch::WorkerGroup group;
    group.start(workers, [&shared] { check_worker(shared); }, shared.stop);
    while (shared.active.load() > 0) {
      shared.all_done.sleep_unless(kProgressPeriod, [&] { return shared.active.load() <= 0; });
      report_found(shared, report);
      report.progress(progress_text(shared));
    }
  }
  report_found(shared, report);
  ObjectTotals totals;
  totals.checked = shared.checked.load();
  totals.fetched_bytes = shared.fetched_bytes.load();
  totals.not_checked = objects.size() - std::min<std::uint64_t>(shared.done.load(), objects.size());
  if (!shared.gave_up_after.empty()) {
    report.fault("giving up: " + source.name() + " stopped answering (" + shared.gave_up_after +
                 "); " + std::to_string(totals.not_checked) + " objects not checked");
  }
  return totals;
}

}  // namespace quor::publish
