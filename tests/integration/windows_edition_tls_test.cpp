// The Windows edition's launcher over HTTPS under 64-bit Wine, beside the Linux launcher, against
// nginx with TLS and HTTP/2 under a host name. Both run inside this test process's mount
// namespace (support/private_trust.h), where the test authority is trusted and the test host
// names resolve: Wine's crypt32 takes its trusted roots from the same bundle libcurl reads, in the
// wine64 process itself (each process imports them afresh, whatever wineserver is running), so the
// namespace reaches the Windows launcher too.
//
// Where Wine stops, and these tests with it: its WinHTTP speaks HTTP/1.1 only (it takes
// WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL and does nothing with it, and WINHTTP_OPTION_HTTP_PROTOCOL_USED
// answers 0); and it reports every certificate it refuses as ERROR_WINHTTP_SECURE_CHANNEL_ERROR,
// without the secure-failure notification Windows sends, so under Wine the Windows launcher can
// say that no secure connection to the host came about, but not why.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/tls_sites.h"
#include "support/windows_launcher.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

const std::vector<FixtureFile> kClient = {
    {"engine.exe", 200000, 1}, {"data/ui/panel.dds", 70000, 2}, {"maps/castle.map", 300000, 3},
    {"sound/a.ogg", 0, 5},     {"readme.txt", 100, 7},
};

std::string without_times(const std::string& text) {
  static const std::regex times(R"((ms=)[0-9.e+]+)");
  return std::regex_replace(without_carriage_returns(text), times, "$1T");
}

std::string failed_line(const std::string& error) {
  return "[BENCH_VERIFY] ok=0 up_to_date=0 verified=0 updated=0 ms=T err=Failed fetching "
         "release.json: " +
         error + "\n";
}

const char* const kInstalledLine = "[BENCH_VERIFY] ok=1 up_to_date=0 verified=0 updated=5 ms=T err=\n";

struct LauncherRun {
  int exit_code = -1;
  std::string out;
};

class WindowsEditionTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sites_ = tls_sites(why);
    if (sites_ == nullptr) GTEST_SKIP() << why;
    // The Windows launcher's data folder belongs to this test alone (one lock for all of them).
    fs::remove_all(windows_data_dir());
    fs::create_directories(linux_data_);
    realm_ = std::make_unique<DevKeyRealm>(kClient);
  }

  std::unique_ptr<NginxServer> serve(const ServerCertificate& certificate,
                                     const std::string& directives = "") {
    NginxOptions options;
    options.tls = NginxTls{certificate.certificate, certificate.key, true};
    options.server_directives = directives;
    return std::make_unique<NginxServer>(realm_->service(""), options);
  }

  LauncherRun run_linux(const std::string& base_url) {
    const ProcessOutput output =
        run_process(QUOR_LAUNCHER_BINARY, {"--bench-verify", base_url, linux_client_},
                    {{"XDG_DATA_HOME", linux_data_}});
    return {output.exit_code, without_times(output.out)};
  }

  LauncherRun run_windows(const std::string& base_url) {
    const ProcessOutput output =
        run_windows_launcher({"--bench-verify", base_url, windows_path(windows_client_)});
    return {output.exit_code, without_times(output.out)};
  }

  void expect_installed(const std::string& client) {
    for (const FixtureFile& file : kClient) {
      EXPECT_TRUE(read_file(client + "/" + file.path) == read_file(realm_->source(file.path)))
          << client << ": " << file.path;
    }
  }

  const TlsSites* sites_ = nullptr;
  TempDir folders_{"quor-win-tls"};
  const std::string linux_client_ = folders_ / "linux-client";
  const std::string windows_client_ = folders_ / "windows-client";
  const std::string linux_data_ = folders_ / "linux-data";
  std::unique_ptr<DevKeyRealm> realm_;
};

// A good certificate: both editions install the published bytes over HTTPS; the Linux launcher's
// requests went over HTTP/2, the Windows launcher's over HTTP/1.1, the one Wine's WinHTTP speaks.
TEST_F(WindowsEditionTlsTest, BothEditionsInstallOverHttps) {
  const std::unique_ptr<NginxServer> server = serve(sites_->valid);
  const std::string base_url = server->url_for_host(kServiceHost);

  const LauncherRun linux_run = run_linux(base_url);
  EXPECT_EQ(linux_run.out, kInstalledLine);
  EXPECT_EQ(linux_run.exit_code, 0);
  const std::vector<std::string> linux_protocols = server->protocols();
  ASSERT_FALSE(linux_protocols.empty());
  EXPECT_EQ(linux_protocols, std::vector<std::string>(linux_protocols.size(), "HTTP/2.0"));

  const LauncherRun windows_run = run_windows(base_url);
  EXPECT_EQ(windows_run.out, kInstalledLine);
  EXPECT_EQ(windows_run.exit_code, 0);
  std::vector<std::string> windows_protocols = server->protocols();
  windows_protocols.erase(windows_protocols.begin(),
                          windows_protocols.begin() +
                              static_cast<std::ptrdiff_t>(linux_protocols.size()));
  ASSERT_FALSE(windows_protocols.empty());
  EXPECT_EQ(windows_protocols, std::vector<std::string>(windows_protocols.size(), "HTTP/1.1"));

  expect_installed(linux_client_);
  expect_installed(windows_client_);
}

// Each certificate that must be refused ends the run on both editions before a request reaches
// the server, naming the host: with the reason on Linux, and under Wine as a secure connection
// that did not come about.
TEST_F(WindowsEditionTlsTest, ARefusedCertificateEndsTheRunNamingTheHost) {
  for (const RefusedCertificate& c : refused_certificates()) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<NginxServer> server = serve(sites_->*c.certificate);
    const std::string base_url = server->url_for_host(kServiceHost);

    const LauncherRun linux_run = run_linux(base_url);
    EXPECT_EQ(linux_run.out, failed_line(certificate_refusal(kServiceHost, c.reason)));
    EXPECT_EQ(linux_run.exit_code, 1);
    const LauncherRun windows_run = run_windows(base_url);
    EXPECT_EQ(windows_run.out,
              failed_line(std::string("Cannot set up a secure connection to ") + kServiceHost));
    EXPECT_EQ(windows_run.exit_code, 1);
    EXPECT_EQ(server->request_count(), 0);
  }
  for (const FixtureFile& file : kClient) {
    EXPECT_FALSE(fs::exists(windows_client_ + "/" + file.path)) << file.path;
  }
}

// The host named is the one a redirect led to, on both editions (WinHTTP follows it itself). The
// Linux launcher asks once, as a refused certificate is refused again; the Windows launcher under
// Wine, told only of a failed secure connection, asks three times, as for any other failure
// (request_count counts release.json.sig too).
TEST_F(WindowsEditionTlsTest, TheHostNamedIsTheOneARedirectLedTo) {
  const std::unique_ptr<NginxServer> server = serve(sites_->valid);
  const std::unique_ptr<NginxServer> redirecting =
      serve(sites_->valid, "    location /moved/ { rewrite ^/moved/(.*)$ " +
                               server->url_for_host(kMirrorHost) + "/$1 redirect; }\n");
  const std::string base_url = redirecting->url_for_host(kServiceHost) + "/moved";

  EXPECT_EQ(run_linux(base_url).out,
            failed_line(certificate_refusal(kMirrorHost, "it was issued for another name")));
  EXPECT_EQ(run_windows(base_url).out,
            failed_line(std::string("Cannot set up a secure connection to ") + kMirrorHost));
  // Each attempt asks for the release (its signature goes along, and may be called off before
  // nginx sees it when the release fails first).
  const int signatures = redirecting->request_count("/moved/release.json.sig");
  EXPECT_EQ(redirecting->request_count("/moved/release.json") - signatures, 1 + 3);
  EXPECT_LE(signatures, 1 + 3);
  EXPECT_EQ(server->request_count(), 0);
}

// A server on the HTTPS address that speaks no TLS: the same line on both editions.
TEST_F(WindowsEditionTlsTest, AServerWithoutTlsReadsTheSameOnBothEditions) {
  const std::string base_url = "https://" + std::string(kServiceHost) + ":" +
                               std::to_string(realm_->port());
  const LauncherRun linux_run = run_linux(base_url);
  const LauncherRun windows_run = run_windows(base_url);
  EXPECT_EQ(linux_run.out,
            failed_line(std::string("Cannot set up a secure connection to ") + kServiceHost));
  EXPECT_EQ(windows_run.out, linux_run.out);
  EXPECT_EQ(windows_run.exit_code, linux_run.exit_code);
}

}  // namespace
}  // namespace quor::test
