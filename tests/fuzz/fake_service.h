#pragma once
// A patch service made of documents in memory, for the fuzz targets that read signed documents
// the way a run does. While it lives, every transfer is answered by it instead of the network: a
// document served under its name on the service's base address, any ".sig" object with a
// well-formed signature (the signature check itself is stubbed), and 404 for everything else, so no
// address a document names is ever contacted.
#include <map>
#include <string>

#include "patch/signature.h"

namespace quor::fuzz {

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // The mirror the run is given.
  static std::string base_url();
  // A signature of the right form, accepted while the stub is in place.
  static std::string signature();

  // Serves `body` at base_url() + "/" + `name` from now on.
  void serve(const std::string& name, std::string body);
  void forget_all();

 private:
  patch::testing::ScopedSignatureStub stub_;
  std::map<std::string, std::string> documents_;  // by full address
};

}  // namespace quor::fuzz
