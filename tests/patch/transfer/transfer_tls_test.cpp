// The GET layers over HTTPS as players meet it: nginx on loopback with TLS and HTTP/2, under a
// host name, with a certificate from an authority this process trusts the way a player's
// computer trusts a CDN's (support/private_trust.h), and with certificates that must be refused.
// The launcher's own check is never switched off: there is nothing that could switch it off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "patch/transfer/transfer.h"
#include "support/http_client_codes.h"
#include "support/loopback_socket.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/tls_sites.h"

namespace quor::patch {
namespace {

using test::certificate_refusal;
using test::kMirrorHost;
using test::kServiceHost;
using test::NginxOptions;
using test::NginxServer;
using test::NginxTls;
using test::ServerCertificate;

constexpr std::int32_t kTimeoutMs = 10000;

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
  return bytes;
}

class TransferTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sites_ = test::tls_sites(why);
    if (sites_ == nullptr) GTEST_SKIP() << why;
    test::write_file(root_ / "obj.bin", object_);
    session_ = open_transfer_session();
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override { close_transfer_session(session_); }

  std::unique_ptr<NginxServer> serve(const ServerCertificate& certificate, bool http2 = true,
                                     const std::string& directives = "") {
    NginxOptions options;
    options.tls = NginxTls{certificate.certificate, certificate.key, http2};
    options.server_directives = directives;
    return std::make_unique<NginxServer>(root_.path(), options);
  }

  TransferResult get(const std::string& url, std::int32_t retries = 0) {
    return transfer_get_with_retry(session_, url, kTimeoutMs, retries, {}, nullptr);
  }

  const test::TlsSites* sites_ = nullptr;
  test::TempDir root_{"quor-tls-root"};
  const std::string object_ = pattern(300 * 1024, 5);
  TransferSession* session_ = nullptr;
};

// A good certificate: the body arrives whole, over HTTP/2 where the server offers it and over
// HTTP/1.1 where it does not, many requests at once on one session either way.
TEST_F(TransferTlsTest, AValidCertificateDeliversOverHttp2AndHttp11) {
  struct Case {
    bool http2;
    const char* protocol;
  };
  for (const Case& c : {Case{true, "HTTP/2.0"}, Case{false, "HTTP/1.1"}}) {
    SCOPED_TRACE(c.protocol);
    const std::unique_ptr<NginxServer> server = serve(sites_->valid, c.http2);
    const std::string url = server->url_for_host(kServiceHost) + "/obj.bin";
    std::vector<TransferResult> results(12);
    std::vector<std::thread> threads;
    for (TransferResult& result : results) {
      threads.emplace_back([&] { result = get(url); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const TransferResult& result : results) {
      ASSERT_TRUE(result.ok) << result.error;
      EXPECT_EQ(result.status, 200);
      EXPECT_TRUE(result.body == object_);
    }
    EXPECT_EQ(server->protocols("/obj.bin"),
              std::vector<std::string>(results.size(), c.protocol));
  }
}

// Over HTTP/2 many requests of a session travel on one connection: a caller that cannot take its
// bytes yet (held here until another request is done, as a download limit holds it) holds back its
// own request only. The other request starts only once the held one is being held.
TEST_F(TransferTlsTest, ACallerThatWaitsHoldsBackOnlyItsOwnRequest) {
  const std::string big = pattern(4 * 1024 * 1024, 9);
  test::write_file(root_ / "big.bin", big);
  const std::unique_ptr<NginxServer> server = serve(sites_->valid);
  const std::string url = server->url_for_host(kServiceHost) + "/big.bin";
  constexpr auto kBound = std::chrono::seconds(50);  // normally milliseconds
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false;
  bool other_done = false;
  bool released_by_other = false;
  TransferResult held;
  std::thread holder([&] {
    held = transfer_get(session_, url, kTimeoutMs * 6, 0,
                        [&](std::uint64_t) {
                          std::unique_lock<std::mutex> guard(lock);
                          if (holding) return;
                          holding = true;
                          changed.notify_all();
                          released_by_other =
                              changed.wait_for(guard, kBound, [&] { return other_done; });
                        },
                        nullptr);
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, kBound, [&] { return holding; }));
  }
  const TransferResult other = get(url);
  {
    std::lock_guard<std::mutex> guard(lock);
    other_done = true;
  }
  changed.notify_all();
  holder.join();
  ASSERT_TRUE(other.ok) << other.error;
  ASSERT_TRUE(held.ok) << held.error;
  EXPECT_TRUE(released_by_other) << "the other request waited for the held one";
  EXPECT_TRUE(other.body == big);
  EXPECT_TRUE(held.body == big);
  EXPECT_EQ(server->protocols("/big.bin"), std::vector<std::string>(2, "HTTP/2.0"));
  const std::vector<unsigned long long> connections = server->connections("/big.bin");
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0], connections[1]) << "the two requests took a connection each";
}

// Each certificate that must be refused is, with a message that names the host and says why in
// words; nothing of the body is taken. Many requests at once on one session all end so.
TEST_F(TransferTlsTest, ARefusedCertificateNamesTheHostAndTheReason) {
  for (const test::RefusedCertificate& c : test::refused_certificates()) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<NginxServer> server = serve(sites_->*c.certificate);
    const std::string url = server->url_for_host(kServiceHost) + "/obj.bin";
    std::vector<TransferResult> results(8);
    std::vector<std::thread> threads;
    for (TransferResult& result : results) {
      threads.emplace_back([&] { result = get(url); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const TransferResult& result : results) {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error, certificate_refusal(kServiceHost, c.reason));
      EXPECT_EQ(result.status, 0);
      EXPECT_TRUE(result.body.empty());
    }
    EXPECT_EQ(server->request_count("/obj.bin"), 0);
  }
}

// The host named is the one whose certificate failed: the address's own when it was an address,
// and the host a redirect led to.
TEST_F(TransferTlsTest, TheHostNamedIsTheOneWhoseCertificateFailed) {
  const std::unique_ptr<NginxServer> server = serve(sites_->valid);
  const std::unique_ptr<NginxServer> redirecting = serve(
      sites_->valid, true,
      "    location = /moved { return 302 " + server->url_for_host(kMirrorHost) + "/obj.bin; }\n");

  const TransferResult by_address = get(server->base_url() + "/obj.bin");
  EXPECT_EQ(by_address.error, certificate_refusal("127.0.0.1", "it was issued for another name"));

  const TransferResult redirected = get(redirecting->url_for_host(kServiceHost) + "/moved");
  EXPECT_FALSE(redirected.ok);
  EXPECT_EQ(redirected.error, certificate_refusal(kMirrorHost, "it was issued for another name"));
  EXPECT_EQ(redirecting->request_count("/moved"), 1);
  EXPECT_EQ(server->request_count("/obj.bin"), 0);
}

// A refused certificate is refused again at once, so its server is asked once however many
// retries the caller allows, and the next mirror is asked in its place.
TEST_F(TransferTlsTest, ARefusedCertificateIsAskedOnceAndTheNextMirrorServes) {
  const std::unique_ptr<NginxServer> refused = serve(sites_->expired);
  const std::unique_ptr<NginxServer> good = serve(sites_->valid);
  const std::string refused_base = refused->url_for_host(kServiceHost);

  const unsigned long long before = refused->connection_mark();
  const TransferResult alone = get(refused_base + "/obj.bin", 2);
  const unsigned long long after = refused->connection_mark();
  EXPECT_EQ(alone.error, certificate_refusal(kServiceHost, "it has expired"));
  EXPECT_EQ(after - before, 2u) << "connections between the marks: " << after - before - 1;

  const TransferResult mirrored = transfer_get_from_mirrors(
      session_, {refused_base, good->url_for_host(kServiceHost)}, "/obj.bin", kTimeoutMs, {},
      nullptr);
  ASSERT_TRUE(mirrored.ok) << mirrored.error;
  EXPECT_TRUE(mirrored.body == object_);

  // The last mirror refused: its words are the result's.
  const TransferResult last_refused = transfer_get_from_mirrors(
      session_, {good->url_for_host(kServiceHost) + "/missing", refused_base}, "/obj.bin",
      kTimeoutMs, {}, nullptr);
  EXPECT_EQ(last_refused.error, certificate_refusal(kServiceHost, "it has expired"));
}

// A server on the HTTPS address that does not speak TLS: no secure connection, in words that name
// the host; the failure may pass, so it is asked again as any other.
TEST_F(TransferTlsTest, AServerWithoutTlsFailsTheSecureConnection) {
  const NginxServer plain(root_.path());
  const std::string url =
      "https://" + std::string(kServiceHost) + ":" + std::to_string(plain.port()) + "/obj.bin";
  const unsigned long long before = plain.connection_mark();
  const TransferResult result = get(url, 1);
  const unsigned long long after = plain.connection_mark();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, std::string("Cannot set up a secure connection to ") + kServiceHost);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(after - before, 3u) << "connections between the marks: " << after - before - 1;
}

// A server that takes the connection and never answers the handshake (nothing accepts it: the
// system's backlog holds it): the time-out ends the attempt, and the cancel flag ends it sooner,
// with the texts of any silent server.
TEST_F(TransferTlsTest, AHandshakeThatNeverEndsEndsByTheTimeOutOrTheCancel) {
  int port = 0;
  const test::sockets::Socket listener = test::sockets::listen_on_loopback(port);
  const std::string url =
      "https://" + std::string(kServiceHost) + ":" + std::to_string(port) + "/obj.bin";

  const TransferResult timed = transfer_get(session_, url, 1000, 0, {}, nullptr);
  EXPECT_EQ(timed.error, "HTTP request failed (winerr=" + test::http_codes::timed_out() + ")");

  std::atomic<bool> cancel{false};
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  const TransferResult cancelled = transfer_get(session_, url, 120000, 0, {}, &cancel);
  canceller.join();
  EXPECT_EQ(cancelled.error, transfer_text::kCancelled);
  test::sockets::close_listener(listener);
}

}  // namespace
}  // namespace quor::patch
