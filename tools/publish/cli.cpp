/*
 * Turns a command line into one call of a publishing operation and turns the outcome into an exit
 * code. publish_main wraps run_command, which picks the command by args[0], has a parser fill that
 * command's options struct, and passes the struct on with the two output streams. The parsers
 * check spelling, repeats and number syntax, and throw UsageError; because they run before the
 * operation is entered, a malformed command line is refused before any work starts. The build
 * parser is driven by tables of setters and settles options that depend on each other only after
 * its loop, so options may come in any order.
 */
#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <set>

#include "common/json.h"
#include "platform/platform.h"
#include "prune.h"
#include "publish.h"
#include "tree_channels.h"
#include "upload.h"
#include "verify_tree.h"

namespace quor::publish {
namespace {

// Adjacent literals join into one string, printed to the output stream for help and to the error
// stream after a UsageError. The option names, defaults and limits quoted here are plain text that
// nothing ties to the parsers below, so a change to an option table or a limit has to be repeated
// here by hand.
constexpr const char* kUsage =
    "usage:\n"
    "  quor_publish keygen <private-key-file>\n"
    "  quor_publish build --key <private-key-file> --client <dir> --out <service-dir>\n"
    "                     --game-version <v> [--chunking cdc|fixed]\n"
    "                     [--chunk-min <bytes>] [--chunk-avg <bytes>] [--chunk-max <bytes>]\n"
    "                     [--chunk-size <bytes>]\n"
    "                     [--level <1-22>]\n"
    "                     [--changelog <json>] [--mirror <url>]... [--previous <service-dir>]\n"
    "                     [--critical <relpath>]... [--player-file <relpath>]...\n"
    "                     [--urgent-notice <text>]\n"
    "                     [--launcher <file> --launcher-version <v> --launcher-url <url>]\n"
    "                     [--windows-launcher <Quor_Launcher.exe> --windows-launcher-version <v>\n"
    "                      --windows-launcher-url <url>]\n"
    "                     [--keep <releases>] [--windows-names <refuse|allow>]\n"
    "                     [--expires-in <days>|never] [--lock-wait <seconds>]\n"
    "                     [--new-key] [--dry-run[=json]] [--json] [--skip-url-check]\n"
    "                     [--channel <name>] [--list-channels <name,...>]\n"
    "                     [--previous-client <dir>] [--no-deltas]\n"
    "  quor_publish resign --key <private-key-file> --out <service-dir>\n"
    "                      [--expires-in <days>|never] [--lock-wait <seconds>]\n"
    "                      [--channel <name>]\n"
    "  quor_publish verify --tree <service-dir> | --url <base-url> --public-key <64 hex>\n"
    "                      [--channel <name>]\n"
    "  quor_publish status --out <service-dir> [--warn-days <days>] [--public-key <64 hex>]\n"
    "                      [--channel <name>]\n"
    "  quor_publish prune --out <service-dir> [--grace <hours>] [--dry-run]\n"
    "                     [--lock-wait <seconds>]\n"
    "  quor_publish upload --out <service-dir> --to <rclone-remote:path> [--rclone <program>]\n"
    "                      [--prune] [--lock-wait <seconds>]\n"
    "\n"
    "  build writes every signed document under a name taken from its content, then\n"
    "  release.json.sig and release.json, so it may run over the tree that is being served.\n"
    "  --chunking: where files are cut into chunks. cdc (the default): where their content\n"
    "  says, so that bytes inserted into a file change only the chunks around them, and a\n"
    "  launcher finds the chunks it needs in any file it has; chunks of --chunk-min to\n"
    "  --chunk-max bytes, --chunk-avg on average (defaults 65536, 262144, 1048576). fixed:\n"
    "  every --chunk-size bytes (default 1048576); a --chunk-size alone means fixed.\n"
    "  Every release carries a serial, one more than the tree (or --previous) has used, and\n"
    "  expires --expires-in days after signing (default 30); launchers refuse a release older\n"
    "  than one they accepted, and one that expired a day ago. resign signs the release the\n"
    "  tree serves again with the next serial and a new expiry, rebuilding nothing: run it from\n"
    "  a scheduled job well within the expiry.\n"
    "  One build or resign at a time per tree: another one waits for it to finish, up to\n"
    "  --lock-wait seconds (default 600), then gives up without writing anything.\n"
    "  --player-file: a file the game or the player writes (the game's setting.ini always is\n"
    "  one): launchers install it where it is missing and never check, repair, replace or\n"
    "  remove it once it is there.\n"
    "  --keep: the documents of this many releases (the new one included; default 3) stay in\n"
    "  the tree for launchers still fetching them; older documents are removed. Chunk and\n"
    "  delta objects are removed only by prune. The new release also offers its manifest and\n"
    "  verification index as deltas against those of each of the other releases kept\n"
    "  (docs/deltas/), each at most half of the whole compressed list, for launchers that hold\n"
    "  the lists they installed.\n"
    "  --windows-names: a client path that Windows cannot store as named (a device such as CON\n"
    "  or aux.txt, also with blanks before the dot as in \"nul .dat\", a name ending in a dot or\n"
    "  a blank, a name in 8.3 short-name form such as PROGRA~1, one of < > : \" | ? * or a\n"
    "  control character) is refused (default), as the Windows launcher would refuse the\n"
    "  release; allow publishes it, for a realm without Windows players. Two paths that name\n"
    "  one file where letter case does not count (as Windows counts it) are refused either way.\n"
    "  verify checks what a launcher carrying the public key checks on a first install, from\n"
    "  the folder or from the server at the base address (as players fetch it): the release's\n"
    "  signature, serial and expiry, every document it names and their signatures, every chunk\n"
    "  and launcher object and their digests. One line per fault; exit 0 when a launcher can\n"
    "  install from the tree, 1 when not. A release expiring within a week is a warning.\n"
    "  The tree's key: every release names the public key that signed it. A build or resign\n"
    "  over a tree whose served release another key signed is refused, naming both keys,\n"
    "  before anything is written: launchers carry one key and refuse every release signed by\n"
    "  another. --new-key changes the realm's key on purpose; only launchers built with the\n"
    "  new key (QUOR_RELEASE_PUBLIC_KEY) accept the release and those after it.\n"
    "  --dry-run: writes nothing (not even the lock file) and prints what the build would\n"
    "  change against the served release: files added, changed, removed and moved, the new\n"
    "  chunk objects, and the chunk bytes a launcher downloads whose client holds the served\n"
    "  release or an older one the tree keeps. --dry-run=json (or --dry-run --json) prints\n"
    "  one JSON object instead.\n"
    "  Deltas: for each file the release changes at the same path, a zstd --patch-from\n"
    "  delta from the release launchers hold now (the channel's, or live's before a channel's\n"
    "  first; else --previous's) is published under deltas/ and\n"
    "  named in the manifest when it is at most 7/8 of the chunk bytes a launcher holding the\n"
    "  old file would download for it and saves at least 4 KiB; files of up to 2 GiB, deltas\n"
    "  of up to 64 MiB. The old bytes are rebuilt from that release's chunk objects, or read\n"
    "  from --previous-client when it holds them. --no-deltas publishes none. A dry run makes\n"
    "  none and counts chunks only.\n"
    "  --urgent-notice: the notice stays from one release to the next (--previous, or the\n"
    "  tree built over) until replaced; --urgent-notice \"\" clears it.\n"
    "  --launcher-url, --windows-launcher-url: an address below a --mirror, or ending in the\n"
    "  launcher's place in the tree, must name the file the tree holds after the build; any\n"
    "  other address is fetched and must serve the launcher byte for byte, or nothing is\n"
    "  published. --skip-url-check publishes without the check (no network), with a warning.\n"
    "  status prints what the tree serves (game version, serial, key, last publish, expiry\n"
    "  and days left) and exits 1 for a release that expires within --warn-days days\n"
    "  (default 7), has expired, is not signed or is missing; 0 otherwise.\n"
    "  --channel: the release of a channel (1 to 32 of a-z, 0-9 and -; live, the default, is\n"
    "  release.json), which only launchers set to that channel fetch: channels/<name>/\n"
    "  release.json and its .sig beside release.json, with a serial, an expiry, a record and\n"
    "  --keep of its own, and the tree's documents and chunks, which every channel shares.\n"
    "  build, resign, verify and status each work on the one channel they are given.\n"
    "  --list-channels: the channels the launcher's settings offer players of this release\n"
    "  besides live; kept from the release before unless given (\"\" lists none).\n"
    "  prune removes the chunk objects, delta objects and documents that no kept release\n"
    "  names (the releases the tree's record keeps, the served one, and any other\n"
    "  release.json below the tree, such as a channel's) once no release has named them for\n"
    "  --grace hours (default 72), counted from the time the oldest kept release took the\n"
    "  place of the one before it. Nothing else goes: no release, record or launcher, no file\n"
    "  of the operator's, nothing reached through a link. --dry-run lists what would go and\n"
    "  how many bytes.\n"
    "  upload copies the tree to an rclone remote (S3, GCS, Azure, SFTP, WebDAV...) in an\n"
    "  order that never serves a release before what it names: the chunk objects, delta\n"
    "  objects and documents (cached for a year, immutable), then the launchers, then each\n"
    "  release.json.sig and release.json (the switch: a launcher before it gets the old\n"
    "  release, after it the new one; both no-cache), then the record of releases. Nothing is\n"
    "  deleted unless --prune: then, once the new release is live, the chunk objects, delta\n"
    "  objects and documents the tree no longer holds (after prune) go from the remote too,\n"
    "  never one the release served before names. The remote's settings and secrets stay in\n"
    "  rclone's config file or its RCLONE_* environment variables, never on the command line.\n";

// Strict: digits only, no sign, no blanks, no overflow.
std::uint64_t parse_count(const std::string& option, const std::string& text) {
  // Nineteen digits is the longest length that always fits 64 bits: 9999999999999999999 is below
  // 2^64, while a 20-digit number may not be. The length counts leading zeros too, and a 20-digit
  // number is refused even where its value would fit.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(option + " needs a whole number, not: " + text);
  }
  // After the check above this cannot throw. An out_of_range or invalid_argument from here would
  // not be a UsageError, so publish_main would report it with exit code 1 and without the usage
  // text.
  return std::stoull(text);
}

// A chunk size: a whole number of bytes that fits the sizes' type (the limits are checked later).
std::uint32_t parse_size(const std::string& option, const std::string& text) {
  // Clamped before the cast because a bare cast would wrap: 4294967297 would become 1 and could
  // pass for a deliberate size. Clamped, it becomes 4294967295 and stays recognisably too large.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(parse_count(option, text), 0xffffffffu));
}

// A number of days, or "never".
std::optional<std::uint64_t> parse_expiry(const std::string& text) {
  // An empty optional stands for no expiry, which keeps it distinct from 0 days. The word must
  // match exactly: "Never" goes on to parse_count and is refused as not a whole number.
  if (text == "never") return std::nullopt;
  return parse_count("--expires-in", text);
}

// Seconds to wait for another publish of the tree; at most a day.
std::chrono::seconds parse_lock_wait(const std::string& text) {
  // A longer wait is shortened without a message: 100000 becomes 86400. Zero passes through as a
  // wait of no seconds.
  return std::chrono::seconds(std::min<std::uint64_t>(parse_count("--lock-wait", text), 86400));
}

using Setter = std::function<void(BuildOptions&, const std::string&)>;

// Build options that take a value and may be given once; parse_build_options enforces that, not
// the setters. A setter may throw UsageError for a bad value.
const std::map<std::string, Setter>& single_options() {
  // One static map, built on the first call and returned by reference. The parser compares an
  // iterator from one call with end() from another, which is valid only because both calls reach
  // the same object; returning a copy would break it.
  static const std::map<std::string, Setter> options{
      {"--key", [](BuildOptions& o, const std::string& v) { o.key_file = v; }},
      {"--client", [](BuildOptions& o, const std::string& v) { o.client_dir = v; }},
      {"--out", [](BuildOptions& o, const std::string& v) { o.out_dir = v; }},
      {"--game-version", [](BuildOptions& o, const std::string& v) { o.game_version = v; }},
      {"--chunking",
       [](BuildOptions& o, const std::string& v) {
         // This records only what --chunking itself says. Whether it agrees with the size options
         // cannot be judged yet, since those may still follow; settle_chunking does that once the
         // loop is over.
         if (v != "fixed" && v != "cdc") throw UsageError("--chunking must be fixed or cdc, not: " + v);
         o.chunking.content_defined = v == "cdc";
       }},
      {"--chunk-size",
       [](BuildOptions& o, const std::string& v) {
         // Kept as a full 64-bit count, unlike the three content-defined sizes, which go through
         // parse_size. cut_file takes the smaller of this and the file's size for its buffer, so a
         // huge value means one chunk per file, not a huge allocation.
         o.chunking.chunk_size = parse_count("--chunk-size", v);
       }},
      {"--chunk-min",
       [](BuildOptions& o, const std::string& v) {
         o.chunking.content_chunks.min_size = parse_size("--chunk-min", v);
       }},
      {"--chunk-avg",
       [](BuildOptions& o, const std::string& v) {
         o.chunking.content_chunks.avg_size = parse_size("--chunk-avg", v);
       }},
      {"--chunk-max",
       [](BuildOptions& o, const std::string& v) {
         o.chunking.content_chunks.max_size = parse_size("--chunk-max", v);
       }},
      {"--level",
       [](BuildOptions& o, const std::string& v) {
         // The cap keeps the cast to int from wrapping: 4294967299 would turn into level 3, a
         // plausible setting nobody asked for. As 1000 it stays far outside the 1-22 range of the
         // usage text.
         o.level = static_cast<int>(std::min<std::uint64_t>(parse_count("--level", v), 1000));
       }},
      {"--changelog", [](BuildOptions& o, const std::string& v) { o.changelog_file = v; }},
      {"--previous", [](BuildOptions& o, const std::string& v) { o.previous_dir = v; }},
      {"--previous-client",
       [](BuildOptions& o, const std::string& v) { o.previous_client_dir = v; }},
      {"--urgent-notice",
       [](BuildOptions& o, const std::string& v) {
         // The text alone cannot tell an option left out from one given as "", and the two differ:
         // leaving it out keeps the earlier notice, "" clears it. The flag beside it carries that
         // difference.
         o.urgent_notice = v;
         o.urgent_notice_given = true;
       }},
      {"--keep", [](BuildOptions& o, const std::string& v) { o.keep = parse_count("--keep", v); }},
      {"--expires-in",
       [](BuildOptions& o, const std::string& v) { o.expires_in_days = parse_expiry(v); }},
      {"--lock-wait",
       [](BuildOptions& o, const std::string& v) { o.lock_wait = parse_lock_wait(v); }},
      {"--channel",
       [](BuildOptions& o, const std::string& v) { o.channel = channel_option("--channel", v); }},
      {"--list-channels",
       [](BuildOptions& o, const std::string& v) {
         // As with the urgent notice, the flag separates an empty list that was asked for from no
         // option at all, which keeps the list of the release before.
         o.listed_channels = channel_list_option("--list-channels", v);
         o.listed_channels_given = true;
       }},
      {"--launcher",
       [](BuildOptions& o, const std::string& v) { o.has_launcher = true, o.launcher.file = v; }},
      {"--launcher-version",
       [](BuildOptions& o, const std::string& v) {
         // Each of the three launcher options raises has_launcher, so giving just one of them
         // already counts as asking for a launcher, and an incomplete group is not mistaken for
         // none. The Windows options below do the same with a flag of their own.
         o.has_launcher = true, o.launcher.version = v;
       }},
      {"--launcher-url",
       [](BuildOptions& o, const std::string& v) { o.has_launcher = true, o.launcher.url = v; }},
      {"--windows-launcher",
       [](BuildOptions& o, const std::string& v) {
         o.has_windows_launcher = true, o.windows_launcher.file = v;
       }},
      {"--windows-launcher-version",
       [](BuildOptions& o, const std::string& v) {
         o.has_windows_launcher = true, o.windows_launcher.version = v;
       }},
      {"--windows-launcher-url",
       [](BuildOptions& o, const std::string& v) {
         o.has_windows_launcher = true, o.windows_launcher.url = v;
       }},
  };
  return options;
}

// Build options with a value that the parser does not check for repeats. The list options append,
// so their values stay in command-line order. Names found here are not entered in `seen`, so an
// option that a settle function asks about cannot live in this table.
const std::map<std::string, Setter>& repeatable_options() {
  static const std::map<std::string, Setter> options{
      {"--mirror", [](BuildOptions& o, const std::string& v) { o.mirrors.push_back(v); }},
      {"--critical", [](BuildOptions& o, const std::string& v) { o.critical.push_back(v); }},
      {"--player-file",
       [](BuildOptions& o, const std::string& v) { o.player_files.push_back(v); }},
      {"--windows-names",
       [](BuildOptions& o, const std::string& v) {
         // The value is checked before it is stored, so a misspelling such as "alow" stops the
         // build instead of counting as refuse.
         if (v != "refuse" && v != "allow") {
           throw UsageError("--windows-names must be refuse or allow, not: " + v);
         }
         o.allow_windows_refused_names = v == "allow";
       }},
  };
  return options;
}

// --chunk-size belongs to fixed chunks and the three sizes to content-defined ones. Without
// --chunking, the sizes given say which is meant: a --chunk-size alone keeps the fixed chunks it
// always asked for, and content-defined chunks are the default otherwise.
void settle_chunking(BuildOptions& options, std::map<std::string, bool>& seen) {
  // Indexing `seen` adds a false entry for a name that was not given, which is why the map is
  // taken by non-const reference. The extra entries do no harm, since the parser has finished with
  // its duplicate checks by now.
  const bool fixed_size = seen["--chunk-size"];
  const bool content_sizes = seen["--chunk-min"] || seen["--chunk-avg"] || seen["--chunk-max"];
  // Tested first, because mixing the two kinds of size is wrong whatever --chunking says. Past
  // this point at most one kind was given, so each later test needs to look at only one of them.
  if (fixed_size && content_sizes) {
    throw UsageError("--chunk-size is for --chunking fixed, --chunk-min, --chunk-avg and "
                     "--chunk-max for --chunking cdc: not both");
  }
  // Sets the mode in both cases, so the default held in BuildOptions does not matter here:
  // "--chunk-size 4096" alone gives fixed chunks, while "--chunk-min 4096" alone, or no chunk
  // option, gives content-defined ones.
  if (!seen["--chunking"]) {
    options.chunking.content_defined = !fixed_size;
    return;
  }
  if (options.chunking.content_defined && fixed_size) {
    throw UsageError("--chunk-size is for --chunking fixed; --chunking cdc takes --chunk-min, "
                     "--chunk-avg and --chunk-max");
  }
  if (!options.chunking.content_defined && content_sizes) {
    throw UsageError("--chunk-min, --chunk-avg and --chunk-max are for --chunking cdc; "
                     "--chunking fixed takes --chunk-size");
  }
}

using Flag = std::function<void(BuildOptions&)>;

// Options without a value.
const std::map<std::string, Flag>& build_flags() {
  // Repeats are tracked by spelling, so --dry-run and --dry-run=json count as different flags and
  // may be given together; the setters are written so that JSON wins in either order.
  static const std::map<std::string, Flag> flags{
      {"--new-key", [](BuildOptions& o) { o.new_key = true; }},
      {"--dry-run",
       [](BuildOptions& o) {
         // Moves only from none to text. With "--json --dry-run" the mode is already json when
         // this runs, and a plain assignment would turn it back to text; with "--dry-run --json"
         // the later setter overwrites text.
         if (o.dry_run == DryRunOutput::none) o.dry_run = DryRunOutput::text;
       }},
      {"--dry-run=json", [](BuildOptions& o) { o.dry_run = DryRunOutput::json; }},
      {"--json", [](BuildOptions& o) { o.dry_run = DryRunOutput::json; }},
      {"--skip-url-check", [](BuildOptions& o) { o.check_launcher_urls = false; }},
      {"--no-deltas", [](BuildOptions& o) { o.deltas = false; }},
  };
  return flags;
}

// --json only says how a dry run prints.
void settle_flags(std::map<std::string, bool>& seen) {
  // The --json setter has already switched the dry run on by itself. Without this refusal, a build
  // given only --json would quietly publish nothing. The check waits for the end of the loop
  // because --json may come before --dry-run.
  if (seen["--json"] && !seen["--dry-run"] && !seen["--dry-run=json"]) {
    throw UsageError("--json is for --dry-run: --dry-run --json, or --dry-run=json");
  }
}

// Checks the form of the command line, not its completeness: no option is required here, and
// "build" alone returns default options with content-defined chunking. An argument that is neither
// a known option nor the value of one is refused as unknown.
BuildOptions parse_build_options(const std::vector<std::string>& args) {
  BuildOptions options;
  std::map<std::string, bool> seen;
  // args[0] is the command, so options start at 1, and the step of 2 covers a name and its value.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& name = args[i];
    const auto flag = build_flags().find(name);
    if (flag != build_flags().end()) {
      if (seen[name]) throw UsageError(name + " given twice");
      seen[name] = true;
      flag->second(options);
      // Cancels half of the loop's step of 2. For a flag at index 1, i drops to 0 and the loop
      // raises it to 2, the next argument. Since i is at least 1 here, the unsigned index cannot
      // wrap.
      --i;  // no value follows
      continue;
    }
    const auto single = single_options().find(name);
    const auto repeatable = repeatable_options().find(name);
    // Comes before the test for a missing value, so a misspelt option at the end of the line is
    // reported as unknown and not as lacking a value.
    if (single == single_options().end() && repeatable == repeatable_options().end()) {
      throw UsageError("unknown option for build: " + name);
    }
    // The argument that follows is the value whatever it looks like, which lets an empty string
    // through for options such as --urgent-notice. It also means that "--key --client" reads
    // "--client" as the key file.
    if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
    if (single != single_options().end()) {
      // A second value is refused rather than left to replace the first, so which one counts never
      // depends on order.
      if (seen[name]) throw UsageError(name + " given twice");
      seen[name] = true;
      single->second(options, args[i + 1]);
    } else {
      repeatable->second(options, args[i + 1]);
    }
  }
  // Both calls need the complete `seen` map, so they must stay after the loop. settle_chunking
  // also writes to the options, so returning without it would leave the chunking mode unsettled
  // when --chunking was not given.
  settle_chunking(options, seen);
  settle_flags(seen);
  return options;
}

// Takes name and value pairs only, so the loop's step of 2 needs no correction. Like the build
// parser, it does not insist that any option is present.
ResignOptions parse_resign_options(const std::vector<std::string>& args) {
  ResignOptions options;
  std::map<std::string, bool> seen;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& name = args[i];
    // Tested ahead of the list of known names so that the user learns why the key cannot change
    // here, instead of being told that the option is unknown.
    if (name == "--new-key") {
      throw UsageError("resign cannot change the key: it signs release.json alone, and the "
                       "documents it names stay signed by the tree's key. Change the key with "
                       "build --new-key");
    }
    // This list and the assignments below must be kept in step: a name added only here would be
    // accepted and its value dropped, and one added only below could never be reached.
    if (name != "--key" && name != "--out" && name != "--expires-in" && name != "--lock-wait" &&
        name != "--channel") {
      throw UsageError("unknown option for resign: " + name);
    }
    if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
    if (seen[name]) throw UsageError(name + " given twice");
    seen[name] = true;
    const std::string& value = args[i + 1];
    if (name == "--key") options.key_file = value;
    if (name == "--out") options.out_dir = value;
    if (name == "--expires-in") options.expires_in_days = parse_expiry(value);
    if (name == "--lock-wait") options.lock_wait = parse_lock_wait(value);
    if (name == "--channel") options.channel = channel_option(name, value);
  }
  return options;
}

// `err` is not written to here. Only its identity matters, for deciding about the progress line at
// the end.
VerifyOptions parse_verify_options(const std::vector<std::string>& args, const std::ostream& err) {
  VerifyOptions options;
  std::map<std::string, bool> seen;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (name != "--tree" && name != "--url" && name != "--public-key" && name != "--channel") {
      throw UsageError("unknown option for verify: " + name);
    }
    if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
    if (seen[name]) throw UsageError(name + " given twice");
    seen[name] = true;
    const std::string& value = args[i + 1];
    // Stricter than the resign and status parsers, which pass an empty value on: something like
    // --public-key "" from an unset shell variable is refused here as if the value were missing.
    if (value.empty()) throw UsageError(name + " needs a value");
    if (name == "--tree") options.tree = value;
    if (name == "--url") options.url = value;
    if (name == "--public-key") options.public_key = value;
    if (name == "--channel") options.channel = channel_option(name, value);
  }
  // Compares addresses: the progress line is on only if the caller passed std::cerr itself and
  // that is a terminal. A caller that collects messages in another stream gets none, even when the
  // process runs in a terminal.
  options.progress_line = &err == &std::cerr && platform::stderr_is_terminal();
  return options;
}

// Follows the same pair-by-pair scheme as parse_resign_options, with the same need to keep the
// accepted names and the assignments in step.
StatusOptions parse_status_options(const std::vector<std::string>& args) {
  StatusOptions options;
  std::map<std::string, bool> seen;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (name != "--out" && name != "--warn-days" && name != "--public-key" &&
        name != "--channel") {
      throw UsageError("unknown option for status: " + name);
    }
    if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
    if (seen[name]) throw UsageError(name + " given twice");
    seen[name] = true;
    const std::string& value = args[i + 1];
    if (name == "--out") options.out_dir = value;
    if (name == "--warn-days") {
      // Large values are cut to 3650 without a message, so 9999 acts as 3650. Without the option,
      // warn_days keeps the default of StatusOptions.
      options.warn_days = std::min<std::uint64_t>(parse_count("--warn-days", value), 3650);
    }
    if (name == "--public-key") options.public_key_hex = value;
    if (name == "--channel") options.channel = channel_option(name, value);
  }
  return options;
}

// Options of the verbs that take a few: each once, a value after each but the flags.
template <typename Options, typename Apply>
Options parse_verb_options(const std::vector<std::string>& args, const std::set<std::string>& flags,
                           const std::set<std::string>& valued, Apply apply) {
  // The loop moves one argument at a time and skips a value itself, so flags need no index
  // correction. `apply` runs once per option in command-line order and gets an empty string as a
  // flag's value. args[0] appears in the error text, so args must not be empty; run_command sees
  // to that.
  Options options;
  std::set<std::string> seen;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& name = args[i];
    const bool flag = flags.count(name) > 0;
    if (!flag && valued.count(name) == 0) {
      throw UsageError("unknown option for " + args[0] + ": " + name);
    }
    // insert reports whether the name was new, so one call both tests for a repeat and records the
    // name, for flags and valued options alike.
    if (!seen.insert(name).second) throw UsageError(name + " given twice");
    if (flag) {
      apply(options, name, "");
      continue;
    }
    // Steps onto the value, and the loop's own increment then steps past it. In "prune --grace 5
    // --dry-run", i goes from 1 to 2 for the 5 and on to 3 for the flag.
    if (++i >= args.size()) throw UsageError(name + " needs a value");
    apply(options, name, args[i]);
  }
  return options;
}

// A new option needs two entries: its name in one of the sets, which decides whether a value is
// read, and a line in the lambda. A name missing from the sets is refused as unknown; one missing
// from the lambda is accepted without effect.
PruneOptions parse_prune_options(const std::vector<std::string>& args) {
  return parse_verb_options<PruneOptions>(
      args, {"--dry-run"}, {"--out", "--grace", "--lock-wait"},
      [](PruneOptions& o, const std::string& name, const std::string& value) {
        if (name == "--dry-run") o.dry_run = true;
        if (name == "--out") o.out_dir = value;
        if (name == "--grace") o.grace_hours = parse_count("--grace", value);
        if (name == "--lock-wait") o.lock_wait = parse_lock_wait(value);
      });
}

// Shares the loop of parse_verb_options, so the same pairing of sets and lambda applies. The
// remote and the program name are stored as given, without any check here.
UploadOptions parse_upload_options(const std::vector<std::string>& args) {
  return parse_verb_options<UploadOptions>(
      args, {"--prune"}, {"--out", "--to", "--rclone", "--lock-wait"},
      [](UploadOptions& o, const std::string& name, const std::string& value) {
        if (name == "--prune") o.prune = true;
        if (name == "--out") o.out_dir = value;
        if (name == "--to") o.to = value;
        if (name == "--rclone") o.rclone = value;
        if (name == "--lock-wait") o.lock_wait = parse_lock_wait(value);
      });
}

// verify and status return a result of their own as the exit code. The other commands report
// failure only by throwing, so reaching their return means success.
int run_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Must stay first: the next line reads args[0], and so does parse_verb_options later.
  if (args.empty()) throw UsageError("missing command");
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    out << kUsage;
    return 0;
  }
  if (command == "keygen") {
    // The count includes the command itself, so both a missing key file and an extra argument are
    // refused before generate_key_file is called.
    if (args.size() != 2) throw UsageError("keygen takes exactly one argument: the key file");
    out << generate_key_file(args[1]) << "\n";
    return 0;
  }
  if (command == "build") {
    build_service_tree(parse_build_options(args), out, err);
    return 0;
  }
  if (command == "resign") {
    resign_service_tree(parse_resign_options(args), out, err);
    return 0;
  }
  if (command == "verify") return verify_service_tree(parse_verify_options(args, err), out, err);
  if (command == "status") return service_tree_status(parse_status_options(args), out, err);
  if (command == "prune") {
    prune_service_tree(parse_prune_options(args), out, err);
    return 0;
  }
  if (command == "upload") {
    upload_service_tree(parse_upload_options(args), out, err);
    return 0;
  }
  throw UsageError("unknown command: " + command);
}

}  // namespace

// Exit code 2 marks a command line that was refused, and 1 any other failure caught here. Handlers
// are tried in order, so the one for std::exception must stay last or it would take the exceptions
// derived from it that have their own message above. The handlers without a return all fall
// through to the final return of 1.
int publish_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    return run_command(args, out, err);
  } catch (const UsageError& e) {
    err << "quor_publish: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const PublishError& e) {
    err << "quor_publish: " << e.what() << "\n";
  } catch (const Json::exception& e) {
    err << "quor_publish: cannot write a JSON document: " << e.what() << "\n";
  } catch (const std::bad_alloc&) {
    err << "quor_publish: out of memory\n";
  } catch (const std::exception& e) {
    err << "quor_publish: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace quor::publish
