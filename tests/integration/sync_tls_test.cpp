// A whole run over HTTPS as players meet it: the realm served by nginx with TLS and HTTP/2 under a
// host name, its certificate from an authority this process trusts as a player's computer trusts
// a CDN's (support/private_trust.h); and the certificates a run must refuse, each with a message
// that names the host. The mirror rules still hold: a server whose certificate is refused is
// passed over for one whose certificate is good.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "patch/release/service_settings.h"
#include "support/nginx_server.h"
#include "support/realm_fixture.h"
#include "support/test_keys.h"
#include "support/tls_sites.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::SyncResult;

class SyncTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sites_ = tls_sites(why);
    if (sites_ == nullptr) GTEST_SKIP() << why;
    realm_ = std::make_unique<Realm>(small_client());
  }

  // The realm's tree over HTTPS with `certificate`.
  std::unique_ptr<NginxServer> serve(const ServerCertificate& certificate, bool http2 = true) {
    NginxOptions options;
    options.tls = NginxTls{certificate.certificate, certificate.key, http2};
    return std::make_unique<NginxServer>(realm_->service(""), options);
  }

  void expect_installed() {
    for (const FixtureFile& file : small_client()) {
      EXPECT_TRUE(read_file(realm_->client(file.path)) == read_file(realm_->source(file.path)))
          << file.path;
    }
  }

  void expect_nothing_installed() {
    for (const FixtureFile& file : small_client()) {
      EXPECT_FALSE(fs::exists(realm_->client(file.path))) << file.path;
    }
  }

  const TlsSites* sites_ = nullptr;
  std::unique_ptr<Realm> realm_;
};

// A first install over HTTPS: over HTTP/2 where the server offers it, every request of the run;
// over HTTP/1.1 where it does not.
TEST_F(SyncTlsTest, InstallsOverHttpsWithAValidCertificate) {
  struct Case {
    bool http2;
    const char* protocol;
  };
  for (const Case& c : {Case{true, "HTTP/2.0"}, Case{false, "HTTP/1.1"}}) {
    SCOPED_TRACE(c.protocol);
    fs::remove_all(realm_->client_dir());
    fs::create_directories(realm_->client_dir());
    const std::unique_ptr<NginxServer> server = serve(sites_->valid, c.http2);
    const SyncResult run = realm_->sync_via(server->url_for_host(kServiceHost));
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.files_updated, small_client().size());
    expect_installed();
    const std::vector<std::string> protocols = server->protocols();
    EXPECT_GT(server->request_count("/chunks/"), 0);
    EXPECT_EQ(protocols, std::vector<std::string>(protocols.size(), c.protocol));
  }
}

// Each certificate a run must refuse ends it before anything is installed, with the message of
// the release stage around the transfer's words, which name the host and the reason.
TEST_F(SyncTlsTest, ARefusedCertificateEndsTheRunNamingTheHost) {
  for (const RefusedCertificate& c : refused_certificates()) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<NginxServer> server = serve(sites_->*c.certificate);
    std::vector<patch::TelemetryEvent> events;
    const SyncResult run = patch::sync_client(
        realm_->client_dir(), "", server->url_for_host(kServiceHost), false, false,
        [&](const patch::TelemetryEvent& e) { events.push_back(e); }, {}, nullptr);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error,
              "Failed fetching release.json: " + certificate_refusal(kServiceHost, c.reason));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().phase, "error");
    EXPECT_EQ(events.back().error, run.error);
    EXPECT_EQ(server->request_count(), 0);
    expect_nothing_installed();
  }
}

// The primary host's certificate is refused: its probe fails like any other, and the run goes on
// with the fallback mirror, which serves everything.
TEST_F(SyncTlsTest, ARefusedPrimaryGivesWayToTheFallback) {
  TempDir fallback_root;
  fs::create_directory_symlink(realm_->service(""), fallback_root / "patch");
  const NginxServer fallback(fallback_root.path());
  const std::unique_ptr<NginxServer> primary = serve(sites_->expired);
  patch::testing::ScopedServiceSettings settings(
      test_service_settings(kServiceHost, "127.0.0.1:" + std::to_string(fallback.port())));

  const SyncResult run = realm_->sync_via(primary->url_for_host(kServiceHost));
  ASSERT_TRUE(run.ok) << run.error;
  expect_installed();
  EXPECT_GT(fallback.request_count("/patch/chunks/"), 0);
  EXPECT_EQ(primary->request_count(), 0);
}

// A chunk that only a server with a refused certificate could give: the chunk's message carries
// the transfer's words.
TEST_F(SyncTlsTest, AChunkFromARefusedServerNamesItsHost) {
  TempDir fallback_root;
  fs::copy(realm_->service(""), fallback_root / "patch", fs::copy_options::recursive);
  fs::remove_all(fallback_root / "patch/chunks");
  const NginxServer fallback(fallback_root.path());
  const std::unique_ptr<NginxServer> primary = serve(sites_->unknown_authority);
  patch::testing::ScopedServiceSettings settings(
      test_service_settings(kServiceHost, "127.0.0.1:" + std::to_string(fallback.port())));

  const SyncResult run = realm_->sync_via(primary->url_for_host(kServiceHost));
  EXPECT_FALSE(run.ok);
  const std::string refusal =
      certificate_refusal(kServiceHost, "it is not from an authority this computer trusts");
  EXPECT_EQ(run.error.rfind("Chunk download failed (", 0), 0u) << run.error;
  ASSERT_GE(run.error.size(), refusal.size());
  EXPECT_EQ(run.error.substr(run.error.size() - refusal.size()), refusal) << run.error;
  EXPECT_EQ(primary->request_count(), 0);
}

}  // namespace
}  // namespace quor::test
