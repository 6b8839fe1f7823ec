// What a player is told of a failed run: every text the engine ends a run with falls into one
// kind, each kind has its own plain headline and advice, and only the network's failures are
// tried again by themselves, after a wait that grows. Built for both editions: the transfer
// failures are the edition's own HTTP client's.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/game_folder.h"
#include "app/sync_failure.h"
#include "patch/transfer/transfer.h"
#include "platform/http.h"
#include "support/fault_http_server.h"
#include "support/http_client_codes.h"

namespace quor::app {
namespace {

using test::FaultHttpServer;
using test::FaultResponse;

// Reduces an error text to the id of the account chosen for it. Returning a std::string makes
// EXPECT_EQ against a const char* compare the characters rather than two pointers, and a failed
// check then prints a readable id.
std::string kind_of(const std::string& error) { return account_of_failure(error).id; }

// The headline table: what the player reads for each kind, and whether the launcher tries again.
TEST(SyncFailure, EachKindHasItsOwnPlainHeadlineAndAdvice) {
  // One expected entry of failure_accounts(), written out in full here so that a change to a
  // headline, an advice text or the retry flag has to be made in both places on purpose.
  struct Row {
    FailureKind kind;
    const char* id;
    const char* headline;
    const char* advice;
    bool retried;
  };
  // The order matters: row i is compared with account i, so a new kind needs its row at the same
  // position as in the list. Only the first four kinds, the ones caused by the network or the
  // service, are retried. Their advice does not ask for VERIFY & REPAIR, because the launcher
  // tries again without a press.
  const Row rows[] = {
      {FailureKind::service_unreachable, "service_unreachable",
       "The patch service cannot be reached.", "Check your connection.", true},
      {FailureKind::service_timeout, "service_timeout", "The patch service stopped answering.",
       "Check your connection.", true},
      {FailureKind::transfer_cut, "transfer_cut", "The download was cut off.",
       "Check your connection; what was downloaded is kept.", true},
      {FailureKind::service_error, "service_error", "The patch service is not working right now.",
       "The realm may be under maintenance.", true},
      {FailureKind::secure_channel, "secure_channel",
       "A secure connection to the patch service failed.",
       "Check that your computer's date and time are right; some networks (a hotel's, a public "
       "Wi-Fi) block secure connections until you sign in to them. Then press VERIFY & REPAIR.",
       false},
      {FailureKind::bad_address, "bad_address",
       "No game is published at the patch service's address.",
       "Check Patch Service under Settings, Advanced Connection, then press VERIFY & REPAIR.",
       false},
      {FailureKind::disk_full, "disk_full", "There is not enough free space for the game.",
       "Free some space on the disk that holds the game folder, or choose another folder under "
       "Settings, then press VERIFY & REPAIR.",
       false},
      {FailureKind::disk_write, "disk_write", "The game's files could not be written to disk.",
       "Check that the disk holding the game folder has free space and works, then press "
       "VERIFY & REPAIR.",
       false},
      {FailureKind::folder_not_writable, "folder_not_writable",
       "The launcher cannot write to the game folder.",
       "Make sure the folder is yours and no other program is using its files, or choose another "
       "folder under Settings, then press VERIFY & REPAIR.",
       false},
      {FailureKind::game_running, "game_running",
       "The game is running, so it cannot be updated now.",
       "Close the game, then press VERIFY & REPAIR.", false},
      {FailureKind::folder_busy, "folder_busy", "Another launcher is updating this game folder.",
       "Let it finish or close it, then press VERIFY & REPAIR.", false},
      {FailureKind::security, "security",
       "SECURITY ERROR: the realm's update failed the launcher's security check.",
       "Nothing of it was installed, and the game is not started until the check passes. Tell "
       "the realm's staff; the details below help them.",
       false},
      {FailureKind::stale_release, "stale_release",
       "The realm's patch service has not been refreshed.",
       "You can still play the game you have. If your computer's date is wrong, set it right, "
       "then press VERIFY & REPAIR.",
       false},
      {FailureKind::damaged_release, "damaged_release",
       "The realm's update is damaged or incomplete.",
       "Nothing was replaced with it. Press VERIFY & REPAIR later; if it fails again, tell the "
       "realm's staff.",
       false},
      {FailureKind::launcher_records, "launcher_records",
       "The launcher cannot keep its own records.",
       "Check that your home folder has free space and is yours, then press VERIFY & REPAIR.",
       false},
      {FailureKind::no_game_folder, "no_game_folder", "There is no folder for the game.",
       "Choose one under Settings, Game Folder.", false},
      {FailureKind::out_of_memory, "out_of_memory", "The launcher ran out of memory.",
       "Close other programs, then press VERIFY & REPAIR.", false},
      {FailureKind::other, "other", "The update could not finish.",
       "Press VERIFY & REPAIR to try again; if it fails again, send the details below to the "
       "realm's staff.",
       false},
  };
  // Held by reference, so the checks below read the list itself, in the order in which the
  // launcher keeps it.
  const std::vector<FailureAccount>& accounts = failure_accounts();
  // This has to be an ASSERT: the loop is bounded by the size of accounts but also indexes rows,
  // so with one account more than there are rows it would read past the end of the array.
  ASSERT_EQ(accounts.size(), std::size(rows));
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const FailureAccount& account = accounts[i];
    const Row& row = rows[i];
    // If a kind is inserted or moved on one side only, every row from there to the next match
    // fails. The first message, which starts with the id of the expected row, shows where the two
    // lists part.
    EXPECT_EQ(account.kind, row.kind) << row.id << ": the list follows the kinds' order";
    // The ids and texts are C strings, so STREQ is needed to compare their contents; EXPECT_EQ
    // would compare addresses.
    EXPECT_STREQ(account.id, row.id);
    EXPECT_STREQ(account.headline, row.headline) << row.id;
    EXPECT_STREQ(account.advice, row.advice) << row.id;
    EXPECT_EQ(account.retried, row.retried) << row.id;
    // Words of a developer, never of a player.
    for (const char* word : {"winerr", ".exe", "::", "thread", "SHA-256", "manifest", "chunk",
                             "staging", "HTTP", "json"}) {
      // The search is case-sensitive and also matches inside longer words, so "threads" or
      // "chunks" in a headline fails as well. The message joins the id and the word without a
      // space: "disk_fullchunk" means that "chunk" was found in the headline of disk_full.
      EXPECT_EQ(std::string(account.headline).find(word), std::string::npos) << row.id << word;
      EXPECT_EQ(std::string(account.advice).find(word), std::string::npos) << row.id << word;
    }
  }
  // One account is enough to fix the shape of the object: the id goes out under the key "kind",
  // next to the two texts and the flag. The whole object is compared, so an added, renamed or
  // dropped key fails here.
  EXPECT_EQ(failure_json(accounts[0]),
            Json({{"kind", "service_unreachable"},
                  {"headline", "The patch service cannot be reached."},
                  {"advice", "Check your connection."},
                  {"retried", true}}));
}

// The engine's texts as it writes them; a name at the end may be anything.
TEST(SyncFailure, EveryTextTheEngineEndsARunWithFallsIntoItsKind) {
  // The number inside "(winerr=...)" differs between the HTTP clients of the two editions, so it
  // comes from the test support code. Both texts below end in this same form, and only the number
  // tells a refused connection from a timeout.
  const std::string refused = "(winerr=" + test::http_codes::connection_refused() + ")";
  const std::string timed_out = "(winerr=" + test::http_codes::timed_out() + ")";
  // The error is a std::string because several texts are put together at run time with the codes
  // above; the kind is the id that kind_of should return.
  struct Case {
    std::string error;
    const char* kind;
  };
  // The same ending can mean different things, so the start of the text counts too. "HTTP 404" for
  // release.json is bad_address, since nothing is published there, but for a chunk it is
  // damaged_release, since a listed piece is absent. A text starting with "SECURITY ERROR" is
  // security, except for the expired release, which is stale_release. A code counts only where the
  // client writes it: "winerr=13" after a failed replace is a folder problem, and a refused code
  // inside a chunk's name leaves "Cancelled" as other. Unknown and empty texts also end as other.
  const Case cases[] = {
      {"Failed fetching release.json: HTTP request failed " + refused, "service_unreachable"},
      {"Chunk download failed (chunks/69/696b.zst): HTTP request failed " + refused,
       "service_unreachable"},
      {"Failed fetching release.json: Connect failed", "service_unreachable"},
      {"Chunk download failed (chunks/69/696b.zst): ReadData failed " + timed_out,
       "service_timeout"},
      {"Failed fetching manifest.json: HTTP request failed " + timed_out, "service_timeout"},
      {"Failed fetching manifest.json: Transfer wall-clock deadline exceeded", "service_timeout"},
      {"Chunk download failed (chunks/69/696b.zst): Truncated transfer", "transfer_cut"},
      {"Failed fetching release.json: HTTP 503", "service_error"},
      {"Chunk download failed (chunks/69/696b.zst): HTTP 502", "service_error"},
      {"Failed fetching release.json: HTTP 404", "bad_address"},
      {"Failed fetching release.json: Invalid URL: /release.json", "bad_address"},
      {"Chunk download failed (chunks/69/696b.zst): HTTP 404", "damaged_release"},
      {"SECURITY ERROR: Invalid Ed25519 signature on release.json", "security"},
      {"SECURITY ERROR: release.json is older than a release this launcher already accepted "
       "(serial 4 < 5).",
       "security"},
      {"Manifest rejected (SECURITY ERROR: bad signature)", "security"},
      {"SECURITY ERROR: release.json expired on 2027-01-01 00:00 UTC. If your computer's clock is "
       "right, the realm's patch service has not been refreshed.",
       "stale_release"},
      {kNoGameFolder, "no_game_folder"},
      {"Another launcher is updating this client folder: /home/player/Games/OSMARIND",
       "folder_busy"},
      {"Dravelin client (engine.exe) is currently running. Close it before applying updates.",
       "game_running"},
      {"Not enough disk space in /home/player/Games/OSMARIND: 4.8 GiB needed, 1.2 GiB free",
       "disk_full"},
      {"Disk write failed for staging file: data/a.pak", "disk_write"},
      {"Cannot write staging file: data/a.pak", "folder_not_writable"},
      {"Atomic replace failed (data/a.pak, winerr=13)", "folder_not_writable"},
      {"Cannot lock this client folder against other launchers: /home/player/Games/OSMARIND",
       "folder_not_writable"},
      {"Cannot clear the staging folder: /home/player/Games/OSMARIND/.quor_staging",
       "folder_not_writable"},
      {"Cannot record the serial of release.json (a folder): /home/player/.local/share/Quor/"
       "accepted_serials.json",
       "launcher_records"},
      {"Cannot read the record of accepted releases (a link): /x", "launcher_records"},
      {"Out of memory in chunk download worker", "out_of_memory"},
      {"Compressed chunk SHA-256 mismatch: 3f2a", "damaged_release"},
      {"Decompressed chunk SHA-256 mismatch: 3f2a", "damaged_release"},
      {"Zstd decompress failed for chunk 3f2a", "damaged_release"},
      {"Manifest mismatch for dirty file: data/a.pak", "damaged_release"},
      {"Invalid manifest schema", "damaged_release"},
      {"Malformed JSON in release.json: the document is not JSON", "damaged_release"},
      {"Missing Ed25519 signature for manifest.json", "damaged_release"},
      {"Final file SHA-256 check failed: data/a.pak", "damaged_release"},
      {"Response too large (over 4096 bytes): http://127.0.0.1/a", "damaged_release"},
      // A name that looks like another failure's end changes nothing.
      {"Unsafe manifest path rejected: ../x: HTTP request failed " + refused, "damaged_release"},
      {"Chunk download failed (chunks/a " + refused + ".zst): Cancelled", "other"},
      {"Unexpected sync thread error.", "other"},
      {"[json.exception.type_error.302] type must be string, but is number", "other"},
      {"", "other"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists all texts that fall into the
  // wrong kind, each printed in full.
  for (const Case& c : cases) EXPECT_EQ(kind_of(c.error), c.kind) << c.error;
}

// Checks the lower step on its own: the bare number is turned into a HttpFailure without any text
// around it. If this passes while the table above fails, the fault lies in how the text is read,
// not in the codes.
TEST(SyncFailure, TheEditionsClientCodesSayWhatHappenedOnTheWay) {
  EXPECT_EQ(platform::http_failure_of_code(std::stoul(test::http_codes::connection_refused())),
            platform::HttpFailure::unreachable);
  EXPECT_EQ(platform::http_failure_of_code(std::stoul(test::http_codes::timed_out())),
            platform::HttpFailure::timed_out);
  // Zero stands for no known failure and must not be taken for a network problem, which would make
  // the launcher retry.
  EXPECT_EQ(platform::http_failure_of_code(0), platform::HttpFailure::other);
}

// Real failures of the edition's own client, as a chunk's download reports them.
TEST(SyncFailure, TheClientsOwnFailuresAreTheNetworksKinds) {
  FaultHttpServer server;
  // This reply and the next one offer the same 4000 bytes and both stop after 1000. Here the
  // connection ends, so the client sees a short transfer.
  FaultResponse cut = test::ok_body(std::string(4000, 'x'));
  cut.cut_after = 1000;
  FaultResponse silent = test::ok_body(std::string(4000, 'x'));
  // Here the connection stays open but sends nothing for 30 seconds, so the client has to give up
  // by itself. That difference separates service_timeout from transfer_cut.
  silent.stall_after = 1000;
  silent.stall_ms = 30000;
  server.set_route("/cut", cut);
  server.set_route("/silent", silent);
  server.set_route("/busy", test::status_only(503, "maintenance"));
  server.set_route("/gone", test::status_only(404));
  // Declared outside the block because the address must outlive the server it came from.
  std::string refused_url;
  {
    // A server that lives only for this block. It yields an address that was really in use, and
    // its end at the closing brace leaves nobody to answer there, so the connection is refused
    // without guessing at a free port.
    FaultHttpServer gone;
    refused_url = gone.url("/obj");
  }  // nothing listens there any more
  struct Case {
    std::string url;
    const char* kind;
  };
  const Case cases[] = {
      {refused_url, "service_unreachable"},
      {server.url("/cut"), "transfer_cut"},
      {server.url("/silent"), "service_timeout"},
      {server.url("/busy"), "service_error"},
      {server.url("/gone"), "damaged_release"},
  };
  // One session serves all five transfers in turn, so the cases also show that a refused, cut or
  // silent transfer does not change how the next one is reported.
  patch::TransferSession* session = patch::open_transfer_session();
  ASSERT_NE(session, nullptr);
  for (const Case& c : cases) {
    const patch::TransferResult got = patch::transfer_get(session, c.url, 300, 0, {}, nullptr);
    // The error text is only of use for a failed transfer, so the test stops if one of these
    // addresses unexpectedly succeeds.
    ASSERT_FALSE(got.ok) << c.url;
    // The client supplies only the end of the text; the start is added here as the engine writes
    // it for a chunk. It decides the case of /gone: the same 404 reported for release.json would
    // be bad_address instead of damaged_release.
    const std::string error = "Chunk download failed (chunks/69/696b.zst): " + got.error;
    EXPECT_EQ(kind_of(error), c.kind) << error;
  }
  patch::close_transfer_session(session);
}

TEST(SyncFailure, TheWaitBeforeTryingAgainGrowsToAMinute) {
  // Pairs of attempt and expected seconds. Attempts 0 and 1 both wait 5 seconds, then come 15, 30
  // and 60, so the waits for attempts 1 to 4 add up to 110 seconds. Attempts 5 and 100 check that
  // the wait stays at 60 however long the service is away.
  const std::pair<int, int> waits[] = {{0, 5}, {1, 5}, {2, 15}, {3, 30}, {4, 60}, {5, 60},
                                       {100, 60}};
  for (const auto& [attempt, seconds] : waits) {
    EXPECT_EQ(retry_delay_seconds(attempt), seconds) << attempt;
  }
}

}  // namespace
}  // namespace quor::app
