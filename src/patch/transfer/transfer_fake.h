#pragma once
// Test seam of the transfer layer: a fake that answers every GET in place of the network. The fuzz
// targets serve made-up documents to the engine's readers with it, with no server to run and no
// pauses between retries, and no address a document names is ever contacted. Production code
// never installs one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "patch/transfer/transfer.h"

namespace quor::patch {

// The installed fake's answer for `url`; none when no fake is installed.
std::optional<TransferResult> faked_transfer(const std::string& url, std::uint64_t max_body);

namespace testing {
// Answers one whole retried GET: the URL and the largest body the caller accepts in, the outcome
// out.
using TransferFake =
    std::function<TransferResult(const std::string& url, std::uint64_t max_body)>;
// Installs `fake` (empty to remove). Install before a run, remove after it ended.
void set_transfer_fake(TransferFake fake);
}  // namespace testing

}  // namespace quor::patch
