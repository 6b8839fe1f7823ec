#include "fake_service.h"

#include <utility>

#include "common/text.h"
#include "patch/transfer/transfer_fake.h"

namespace quor::fuzz {

FakeService::FakeService() {
  patch::testing::set_transfer_fake([this](const std::string& url, std::uint64_t max_body) {
    patch::TransferResult result;
    const auto found = documents_.find(url);
    if (found != documents_.end()) {
      result.body = found->second;
    } else if (ends_with(url, ".sig")) {
      result.body = signature();
    } else {
      result.status = 404;
      result.error = "HTTP 404";
      return result;
    }
    if (result.body.size() > max_body) {
      result.body.clear();
      result.error = "Response too large";
      return result;
    }
    result.ok = true;
    result.status = 200;
    return result;
  });
}

FakeService::~FakeService() { patch::testing::set_transfer_fake({}); }

std::string FakeService::base_url() { return "http://patch.fuzz.invalid/patch"; }

std::string FakeService::signature() { return std::string(128, '0') + "\n"; }

void FakeService::serve(const std::string& name, std::string body) {
  documents_[base_url() + "/" + name] = std::move(body);
}

void FakeService::forget_all() { documents_.clear(); }

}  // namespace quor::fuzz
