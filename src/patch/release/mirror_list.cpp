/*
 * Builds and orders run.mirrors, the base addresses that relative documents are fetched from. The
 * list starts before the release is known, the probe may reorder it, and the accepted release's
 * own mirrors are appended last, so the three steps must run in that order.
 */
#include <algorithm>
#include <utility>

#include "common/text.h"
#include "patch/release/release_channel.h"
#include "patch/release/release_steps.h"
#include "patch/release/service_settings.h"

namespace quor::patch {
namespace {

void append_unique(std::vector<std::string>& list, const std::string& entry) {
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

bool names_primary_host(const std::string& address) {
  const std::string& host = service_settings().primary_service_host;
  // An empty host is ruled out first: find would match it at position 0, and every address would
  // count as primary.
  return !host.empty() && address.find(host) != std::string::npos;
}

}  // namespace

std::string run_channel(const RunState& run) {
  return channel_or_live(run.params.options.channel);
}

void build_mirror_list(RunState& run) {
  run.mirrors = {run.params.base_url};
  if (names_primary_host(run.params.base_url)) {
    append_unique(run.mirrors, fallback_base_address(service_settings()));
  }
}

void probe_first_mirror(RunState& run) {
  if (run.mirrors.size() < 2) return;
  // The release the run is about to fetch: a mirror that lacks the channel's is as good as none.
  const std::string url =
      strip_trailing_slashes(run.mirrors[0]) + "/" + release_address(run_channel(run));
  const TransferResult probe =
      transfer_get_with_retry(run.session, url, 2000, 0, {}, run.params.cancel);
  // The swap keeps the failed mirror as second choice, so a missed 2000 ms probe costs it its
  // place but not its use.
  if (!probe.ok) std::swap(run.mirrors[0], run.mirrors[1]);
}

void merge_release_mirrors(RunState& run) {
  if (!run.release.is_object()) return;
  const auto found = run.release.find("mirrors");
  if (found == run.release.end() || !found->is_array()) return;
  for (const Json& element : *found) {
    if (element.is_string()) append_unique(run.mirrors, element.get<std::string>());
  }
}

}  // namespace quor::patch
