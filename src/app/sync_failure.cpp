/*
 * Turns the text a run ended with into a headline, advice and a retry flag by matching fixed
 * English wordings. The text passes through an ordered list of tests: first the openings the
 * engine's own checks use, then the endings of a failed transfer, and what fits neither becomes
 * `other`. The resulting FailureKind serves as the index into kAccounts, so table and enum must
 * keep the same order. An account's `retried` flag then decides whether the sync runner arms its
 * retry timer, with the wait taken from retry_delay_seconds. No mutable state is kept between
 * calls.
 */
#include "app/sync_failure.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "app/game_folder.h"
#include "platform/http.h"

namespace quor::app {

namespace {

// Retried kinds say what the player may check meanwhile; the page adds when the next try comes.
// The rest say what to do, ending with the way to try again, the VERIFY & REPAIR button.
const std::vector<FailureAccount> kAccounts = {
    {FailureKind::service_unreachable, "service_unreachable", "The patch service cannot be reached.",
     "Check your connection.", true},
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
    {FailureKind::game_running, "game_running", "The game is running, so it cannot be updated now.",
     "Close the game, then press VERIFY & REPAIR.", false},
    {FailureKind::folder_busy, "folder_busy", "Another launcher is updating this game folder.",
     "Let it finish or close it, then press VERIFY & REPAIR.", false},
    {FailureKind::security, "security",
     "SECURITY ERROR: the realm's update failed the launcher's security check.",
     "Nothing of it was installed, and the game is not started until the check passes. Tell the "
     "realm's staff; the details below help them.",
     false},
    {FailureKind::stale_release, "stale_release",
     "The realm's patch service has not been refreshed.",
     "You can still play the game you have. If your computer's date is wrong, set it right, then "
     "press VERIFY & REPAIR.",
     false},
    {FailureKind::damaged_release, "damaged_release",
     "The realm's update is damaged or incomplete.",
     "Nothing was replaced with it. Press VERIFY & REPAIR later; if it fails again, tell the "
     "realm's staff.",
     false},
    {FailureKind::launcher_records, "launcher_records", "The launcher cannot keep its own records.",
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

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr cuts the count to what is there, so a text shorter than the prefix simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test must come first: with a longer suffix the unsigned subtraction would wrap around
  // and substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return starts_with(text, prefix); });
}

// The failures of the engine's own checks and of the folders it works in, by the start of their
// texts (a text about one object ends with its name, which may be anything).
constexpr std::string_view kStaleRelease = "SECURITY ERROR: release.json expired on ";

// These openings must match the engine's messages letter for letter. A reworded message is not
// noticed here: it falls through to the transfer endings and, failing those, to `other`.
bool is_damaged_release(std::string_view error) {
  return starts_with_any(
      error, {"Compressed chunk SHA-256 mismatch", "Decompressed chunk SHA-256 mismatch",
              "Zstd decompress failed", "Manifest mismatch for dirty file", "Invalid manifest schema",
              "Invalid chunks array", "Chunk exceeds 64MB", "Chunk sizes do not add up",
              "Malformed JSON in", "Missing Ed25519 signature", "Unsafe manifest path",
              "Reserved manifest path", "Duplicate manifest path", "Manifest path inside",
              "Manifest member", "Final file SHA-256 check failed", "Response too large",
              "Partial response does not start", "Missing assembled chunk",
              "Missing spilled chunk"});
}

bool is_unwritable_folder(std::string_view error) {
  return starts_with_any(error, {"Cannot write staging file", "Cannot clear the staging folder",
                                 "Cannot lock this client folder", "Atomic replace failed ("});
}

// "HTTP 503" at the end of a transfer's text: the status, or 0.
int trailing_http_status(std::string_view error) {
  // Eight characters are "HTTP " and three digits; a shorter text would make the subtraction below
  // wrap around.
  if (error.size() < 8) return 0;
  const std::string_view tail = error.substr(error.size() - 8);
  if (!starts_with(tail, "HTTP ")) return 0;
  int status = 0;
  // "503" builds up as 5, 50, 503. One character that is no digit means the text does not end with
  // a status at all.
  for (char c : tail.substr(5)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// The client's error number in a transfer's closing "(winerr=7)"; false without one.
bool trailing_client_code(std::string_view error, std::uint32_t& code) {
  // The last occurrence counts, as an object's name earlier in the text could hold the same words.
  const std::size_t open = error.rfind("(winerr=");
  if (open == std::string_view::npos || !ends_with(error, ")")) return false;
  // Skips the 8 characters of "(winerr=" and drops the closing bracket: "(winerr=7)" is 10 long,
  // so 10 - 0 - 9 leaves the one digit. The length cannot wrap, since the text ends with a bracket
  // that lies behind the "=".
  const std::string_view digits = error.substr(open + 8, error.size() - open - 9);
  // UINT32_MAX has ten digits, so nothing longer can fit, and ten digits at most keep the 64-bit
  // sum below from overflowing.
  if (digits.empty() || digits.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  // Written on success alone; on each false return the caller's value is left as it was.
  code = static_cast<std::uint32_t>(value);
  return true;
}

FailureKind kind_of_client_code(std::uint32_t code) {
  switch (platform::http_failure_of_code(code)) {
    case platform::HttpFailure::unreachable: return FailureKind::service_unreachable;
    case platform::HttpFailure::timed_out: return FailureKind::service_timeout;
    case platform::HttpFailure::secure_channel: return FailureKind::secure_channel;
    // A connection that failed in some other way mid-exchange: another try is the remedy too.
    case platform::HttpFailure::cut:
    case platform::HttpFailure::other: return FailureKind::transfer_cut;
  }
  // Reached if the value is none of the enumerators above; it is then treated like any other
  // broken connection, and retried.
  return FailureKind::transfer_cut;
}

// A transfer's failure at the end of the text ("Failed fetching release.json: ...", "Chunk
// download failed (...): ..."); `found` false when the text ends with none.
FailureKind kind_of_transfer(std::string_view error, bool& found) {
  // Assumed until the end: each return below but the last one has recognised a transfer's failure.
  found = true;
  if (ends_with(error, "Truncated transfer")) return FailureKind::transfer_cut;
  if (ends_with(error, "Transfer wall-clock deadline exceeded")) return FailureKind::service_timeout;
  // The bare words are compared as a whole, the prefixed ones with their colon, so a text that
  // merely ends in similar words does not match.
  if (error == "Connect failed" || ends_with(error, ": Connect failed") ||
      ends_with(error, ": OpenRequest failed")) {
    return FailureKind::service_unreachable;
  }
  std::uint32_t code = 0;
  if (trailing_client_code(error, code)) return kind_of_client_code(code);
  if (const int status = trailing_http_status(error); status != 0) {
    // Tested before the release.json case, so a 503 for release.json is a service out of order and
    // is retried, while a 404 for it means a bad address.
    if (status >= 500 || status == 429 || status == 408) return FailureKind::service_error;
    // Not even the release is there: the address leads to no realm's service.
    if (starts_with(error, "Failed fetching release.json")) return FailureKind::bad_address;
    // A refused object other than release.json, such as a 404 for a chunk, counts as an incomplete
    // release, which is not retried automatically.
    return FailureKind::damaged_release;
  }
  // Searched for anywhere, because neither the start nor the end of the text is fixed here.
  if (error.find("Invalid URL: ") != std::string_view::npos) return FailureKind::bad_address;
  found = false;
  return FailureKind::other;
}

// The first match wins, so the order of the tests is part of the result. An empty text, as a
// cancelled run leaves, matches none of them and gives `other`, which is not retried.
FailureKind kind_of_failure(std::string_view error) {
  // Must stay ahead of the next test: this opening contains "SECURITY ERROR" itself, and an
  // expired release would otherwise be reported as a failed security check.
  if (starts_with(error, kStaleRelease)) return FailureKind::stale_release;
  // The page's BLOCKED rule looks for the words anywhere in the text; so does this one.
  if (error.find("SECURITY ERROR") != std::string_view::npos) return FailureKind::security;
  if (error == kNoGameFolder) return FailureKind::no_game_folder;
  if (starts_with(error, "Another launcher is updating this client folder")) {
    return FailureKind::folder_busy;
  }
  if (starts_with(error, "Dravelin client (engine.exe) is currently running")) {
    return FailureKind::game_running;
  }
  if (starts_with(error, "Not enough disk space in ")) return FailureKind::disk_full;
  if (starts_with(error, "Disk write failed for staging file")) return FailureKind::disk_write;
  if (is_unwritable_folder(error)) return FailureKind::folder_not_writable;
  if (starts_with_any(error, {"Cannot record the serial of release.json",
                              "Cannot read the record of accepted releases"})) {
    return FailureKind::launcher_records;
  }
  if (starts_with(error, "Out of memory")) return FailureKind::out_of_memory;
  if (is_damaged_release(error)) return FailureKind::damaged_release;
  // Endings are judged last, since a text recognised above may close with an object's name that
  // happens to look like a transfer's ending.
  bool transfer = false;
  const FailureKind kind = kind_of_transfer(error, transfer);
  return transfer ? kind : FailureKind::other;
}

}  // namespace

const std::vector<FailureAccount>& failure_accounts() { return kAccounts; }

// The enum's value is the table's index: "Not enough disk space in ..." gives disk_full, value 6,
// and so the seventh entry. A kind added to the enum needs its entry at the same place, or later
// kinds get another's advice, and the last one reads past the end.
FailureAccount account_of_failure(const std::string& error) {
  return kAccounts[static_cast<std::size_t>(kind_of_failure(error))];
}

// The sync runner adds "retry_in_sec" to this object before it is posted.
Json failure_json(const FailureAccount& account) {
  return {{"kind", account.id},
          {"headline", account.headline},
          {"advice", account.advice},
          {"retried", account.retried}};
}

// Attempt 1 reads index 0 (5 seconds), attempt 4 index 3 (60); the clamp keeps attempt 9 at index
// 3 and an attempt of 0 at index 0. The runner asks twice per failure, once to tell the page and
// once to set the timer, and both must pass the same attempt for the announced wait to be true.
int retry_delay_seconds(int attempt) {
  constexpr int kDelays[] = {5, 15, 30, 60};
  constexpr int kLast = static_cast<int>(std::size(kDelays)) - 1;
  return kDelays[std::clamp(attempt - 1, 0, kLast)];
}

}  // namespace quor::app
