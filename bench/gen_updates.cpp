// Writes the two releases of each update that bench/peers_bench.sh measures, the same bytes for
// the same seed on every machine (its own random numbers, no <random> distributions):
//
//   pack-replaced    a 512 MiB pack of assets behind an index: 20 assets replaced by others of
//                    new sizes, 5 inserted, 5 deleted, the index rewritten
//   pack-reexported  the same pack, 300 assets re-exported in place (same sizes, new bytes)
//   small-files      20,000 files of 1 to 64 KiB: 400 changed, 200 added, 200 removed, 500 moved
//   pack-aligned     the same pack rewritten with every asset aligned to 4 KiB
//   log-grown        a 200 MiB log grown by 5%
//
// Each goes to <out>/<shape>/v1 and v2 (client folders; a file both hold unchanged is one file
// with two links), with:
//   changes.tsv  one line per file of v2 that v1 does not hold byte for byte at the same path:
//                "<path in v2>\t<the file of v1 it was made from, or ->"
//   changed      the bytes that really changed: the new assets and the index of a pack (and the
//                padding an alignment adds), the changed and added files, the lines appended
//
//   quor_bench_gen_updates <out> <seed> [--divide <n>] [shape...]
// --divide shrinks every size and count by n, for a quick run.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// splitmix64: small, fast, and the same sequence everywhere.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Log-uniform between lo and hi: many small, few large, as game files are.
  std::uint64_t log_uniform(std::uint64_t lo, std::uint64_t hi) {
    const double unit = static_cast<double>(next() >> 11) / 9007199254740992.0;
    const double v = std::exp(std::log(double(lo)) + unit * (std::log(double(hi)) - std::log(double(lo))));
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(v), lo, hi);
  }
};

std::uint64_t divide = 1;

// ---- content ----------------------------------------------------------------------------------

// Asset bytes of a given seed: 4 KiB blocks, most of them random (compressed textures and sounds),
// one in seven structured (vertex data, tables) so that the whole compresses by about a tenth.
std::string asset_bytes(std::uint64_t seed, std::uint64_t size) {
  Rng rng{seed};
  std::string out(size, '\0');
  for (std::uint64_t at = 0; at < size; at += 4096) {
    const std::uint64_t n = std::min<std::uint64_t>(4096, size - at);
    const bool structured = rng.below(7) == 0;
    const std::uint64_t base = rng.next();
    for (std::uint64_t i = 0; i < n; i += 8) {
      const std::uint64_t word = structured ? base + (rng.below(16) << 8) + i : rng.next();
      std::memcpy(out.data() + at + i, &word, std::min<std::uint64_t>(8, n - i));
    }
  }
  return out;
}

const char* const kWords[] = {"local", "function", "end", "return", "if", "then", "else", "for",
                              "player", "quest", "item", "npc", "spawn", "zone", "damage", "heal",
                              "timer", "event", "self", "target", "level", "gold", "reward", "say"};

std::string script_line(Rng& rng) {
  std::string line(rng.below(4) * 2, ' ');
  const std::uint64_t words = 2 + rng.below(7);
  for (std::uint64_t w = 0; w < words; ++w) {
    line += kWords[rng.below(sizeof kWords / sizeof kWords[0])];
    line += rng.below(5) == 0 ? "(" + std::to_string(rng.below(10000)) + ") " : " ";
  }
  line.back() = '\n';
  return line;
}

std::vector<std::string> script_lines(std::uint64_t seed, std::uint64_t size) {
  Rng rng{seed};
  std::vector<std::string> lines;
  std::uint64_t total = 0;
  while (total < size) total += lines.emplace_back(script_line(rng)).size();
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

// A script as a designer edits it: a few lines rewritten, one or two added.
std::string edited_script(std::uint64_t seed, std::uint64_t size, Rng& rng) {
  auto lines = script_lines(seed, size);
  const std::uint64_t rewritten = 1 + rng.below(4), added = 1 + rng.below(2);
  for (std::uint64_t i = 0; i < rewritten; ++i) lines[rng.below(lines.size())] = script_line(rng);
  for (std::uint64_t i = 0; i < added; ++i) {
    lines.insert(lines.begin() + static_cast<long>(rng.below(lines.size() + 1)), script_line(rng));
  }
  return joined(lines);
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
    std::exit(1);
  }
}

void link_file(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::create_hard_link(from, to);
}

std::uint32_t crc32(const std::string& bytes) {
  static std::uint32_t table[256];
  if (table[1] == 0) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// ---- the pack ---------------------------------------------------------------------------------

struct Asset {
  std::string name;
  std::uint64_t size;
  std::uint64_t seed;
};

constexpr std::uint64_t kHeaderBytes = 32, kEntryBytes = 64;

const char* const kAssetKinds[] = {"textures/%06llu.dds", "models/%06llu.mdl", "sounds/%06llu.ogg",
                                   "maps/%06llu.map"};

Asset new_asset(Rng& rng, std::uint64_t& next_id) {
  char name[64];
  std::snprintf(name, sizeof name, kAssetKinds[rng.below(4)],
                static_cast<unsigned long long>(next_id++));
  return {name, rng.log_uniform(32 << 10, 1 << 20), rng.next()};
}

struct PackWritten {
  std::uint64_t index_bytes = 0;
  std::uint64_t padding_bytes = 0;
};

// The pack: a header, an index of fixed entries (name, offset, size, CRC-32), then the assets in
// index order, each starting at a multiple of `alignment`.
PackWritten write_pack(const fs::path& path, const std::vector<Asset>& assets,
                       std::uint64_t alignment) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  PackWritten written;
  written.index_bytes = kHeaderBytes + kEntryBytes * assets.size();
  std::string index(written.index_bytes, '\0');
  std::memcpy(index.data(), "QPAK0001", 8);
  const auto count = static_cast<std::uint32_t>(assets.size());
  const auto align32 = static_cast<std::uint32_t>(alignment);
  std::memcpy(index.data() + 8, &count, 4);
  std::memcpy(index.data() + 12, &align32, 4);
  out.write(index.data(), static_cast<std::streamsize>(index.size()));
  std::uint64_t offset = written.index_bytes;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const std::uint64_t aligned = (offset + alignment - 1) / alignment * alignment;
    const std::string padding(aligned - offset, '\0');
    out.write(padding.data(), static_cast<std::streamsize>(padding.size()));
    written.padding_bytes += padding.size();
    offset = aligned;
    const std::string bytes = asset_bytes(assets[i].seed, assets[i].size);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    char* entry = index.data() + kHeaderBytes + kEntryBytes * i;
    std::memcpy(entry, assets[i].name.data(), std::min<std::size_t>(assets[i].name.size(), 40));
    const std::uint32_t crc = crc32(bytes);
    std::memcpy(entry + 40, &offset, 8);
    std::memcpy(entry + 48, &assets[i].size, 8);
    std::memcpy(entry + 56, &crc, 4);
    offset += bytes.size();
  }
  out.seekp(0);
  out.write(index.data(), static_cast<std::streamsize>(index.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
    std::exit(1);
  }
  return written;
}

// distinct_picks: n distinct indexes below `count`, in random order.
std::vector<std::size_t> distinct_picks(Rng& rng, std::size_t count, std::size_t n) {
  std::vector<std::size_t> all(count);
  for (std::size_t i = 0; i < count; ++i) all[i] = i;
  for (std::size_t i = 0; i < n; ++i) std::swap(all[i], all[i + rng.below(count - i)]);
  all.resize(n);
  return all;
}

struct Shape {
  explicit Shape(fs::path folder) : dir(std::move(folder)) {}
  fs::path dir;
  std::uint64_t changed = 0;
  std::vector<std::pair<std::string, std::string>> changes;  // v2 path, v1 path or "-"
  void finish() const {
    std::ofstream tsv(dir / "changes.tsv");
    for (const auto& [now, before] : changes) tsv << now << '\t' << before << '\n';
    std::ofstream(dir / "changed") << changed << '\n';
  }
};

const std::string kPackPath = "data/assets.pak";

struct Pack {
  std::vector<Asset> assets;
  std::uint64_t next_id = 0;
  fs::path file;  // release 1's pack, written once and linked into each pack shape
};

Pack first_pack(const fs::path& out, std::uint64_t seed) {
  Rng rng{seed};
  Pack pack;
  std::uint64_t total = 0;
  while (total < (512ull << 20) / divide) total += pack.assets.emplace_back(new_asset(rng, pack.next_id)).size;
  pack.file = out / "pack-v1.pak";
  write_pack(pack.file, pack.assets, 1);
  return pack;
}

Shape pack_shape(const fs::path& out, const std::string& name, const Pack& pack) {
  Shape shape(out / name);
  fs::remove_all(shape.dir);
  link_file(pack.file, shape.dir / "v1" / kPackPath);
  shape.changes.emplace_back(kPackPath, kPackPath);
  return shape;
}

void pack_replaced(const fs::path& out, const Pack& pack, std::uint64_t seed) {
  Shape shape = pack_shape(out, "pack-replaced", pack);
  Rng rng{seed};
  std::vector<Asset> assets = pack.assets;
  std::uint64_t next_id = pack.next_id;
  const std::size_t replaced = std::max<std::uint64_t>(1, 20 / divide);
  const std::size_t inserted = std::max<std::uint64_t>(1, 5 / divide);
  const auto picks = distinct_picks(rng, assets.size(), replaced + inserted);
  for (std::size_t k = 0; k < replaced; ++k) {
    Asset& a = assets[picks[k]];
    a = {a.name, rng.log_uniform(32 << 10, 1 << 20), rng.next()};
    shape.changed += a.size;
  }
  std::set<std::size_t> deleted(picks.begin() + static_cast<long>(replaced), picks.end());
  std::vector<Asset> kept;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (!deleted.count(i)) kept.push_back(assets[i]);
  }
  for (std::size_t k = 0; k < inserted; ++k) {
    const Asset a = new_asset(rng, next_id);
    kept.insert(kept.begin() + static_cast<long>(rng.below(kept.size() + 1)), a);
    shape.changed += a.size;
  }
  shape.changed += write_pack(shape.dir / "v2" / kPackPath, kept, 1).index_bytes;
  shape.finish();
}

void pack_reexported(const fs::path& out, const Pack& pack, std::uint64_t seed) {
  Shape shape = pack_shape(out, "pack-reexported", pack);
  Rng rng{seed};
  std::vector<Asset> assets = pack.assets;
  for (std::size_t i : distinct_picks(rng, assets.size(), std::min<std::size_t>(300 / divide, assets.size()))) {
    assets[i].seed = rng.next();
    shape.changed += assets[i].size;
  }
  shape.changed += write_pack(shape.dir / "v2" / kPackPath, assets, 1).index_bytes;
  shape.finish();
}

void pack_aligned(const fs::path& out, const Pack& pack) {
  Shape shape = pack_shape(out, "pack-aligned", pack);
  const PackWritten written = write_pack(shape.dir / "v2" / kPackPath, pack.assets, 4096);
  shape.changed = written.index_bytes + written.padding_bytes;
  shape.finish();
}

// ---- many small files ---------------------------------------------------------------------------

struct SmallFile {
  std::string path;
  std::uint64_t size;
  std::uint64_t seed;
  bool script;
};

std::string small_bytes(const SmallFile& f) {
  return f.script ? joined(script_lines(f.seed, f.size)) : asset_bytes(f.seed, f.size);
}

SmallFile new_small_file(Rng& rng, std::uint64_t id) {
  const bool script = rng.below(3) == 0;
  char path[96];
  std::snprintf(path, sizeof path, "data/%s%03llu/%s%06llu.%s", script ? "scripts" : "art",
                static_cast<unsigned long long>(rng.below(200)), script ? "s" : "a",
                static_cast<unsigned long long>(id), script ? "lua" : "bin");
  return {path, rng.log_uniform(1 << 10, 64 << 10), rng.next(), script};
}

void small_files(const fs::path& out, std::uint64_t seed) {
  Shape shape(out / "small-files");
  fs::remove_all(shape.dir);
  Rng rng{seed};
  const std::size_t count = 20000 / divide;
  std::vector<SmallFile> files;
  std::set<std::string> paths;
  for (std::uint64_t id = 0; files.size() < count; ++id) {
    SmallFile f = new_small_file(rng, id);
    if (paths.insert(f.path).second) files.push_back(f);
  }
  for (const auto& f : files) write_file(shape.dir / "v1" / f.path, small_bytes(f));

  const auto picks = distinct_picks(rng, files.size(), (400 + 200 + 500) / divide);
  const std::size_t changed_end = 400 / divide, removed_end = changed_end + 200 / divide;
  std::set<std::size_t> changed(picks.begin(), picks.begin() + changed_end);
  std::set<std::size_t> removed(picks.begin() + changed_end, picks.begin() + removed_end);
  std::set<std::size_t> moved(picks.begin() + removed_end, picks.end());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SmallFile& f = files[i];
    const fs::path v1 = shape.dir / "v1" / f.path;
    if (removed.count(i)) continue;
    if (changed.count(i)) {
      // a script edited in place, an asset exported again at another size
      const std::string bytes = f.script ? edited_script(f.seed, f.size, rng)
                                         : asset_bytes(rng.next(), rng.log_uniform(1 << 10, 64 << 10));
      write_file(shape.dir / "v2" / f.path, bytes);
      shape.changed += bytes.size();
      shape.changes.emplace_back(f.path, f.path);
    } else if (moved.count(i)) {
      // to another folder, or renamed where it is
      std::string to = f.path;
      const std::size_t slash = to.rfind('/');
      if (rng.below(2) == 0) {
        to = "data/moved" + std::to_string(rng.below(20)) + to.substr(slash);
      } else {
        to.insert(slash + 1, "renamed_");
      }
      link_file(v1, shape.dir / "v2" / to);
      shape.changes.emplace_back(to, f.path);
    } else {
      link_file(v1, shape.dir / "v2" / f.path);
    }
  }
  for (std::uint64_t id = 1000000, added = 0; added < 200 / divide; ++id) {
    const SmallFile f = new_small_file(rng, id);
    if (!paths.insert(f.path).second) continue;
    const std::string bytes = small_bytes(f);
    write_file(shape.dir / "v2" / f.path, bytes);
    shape.changed += bytes.size();
    shape.changes.emplace_back(f.path, "-");
    ++added;
  }
  shape.finish();
}

// ---- the log ------------------------------------------------------------------------------------

const char* const kLevels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
const char* const kModules[] = {"world.zone", "net.session", "db.pool", "combat", "chat", "auth",
                                "loot", "pathing"};
const char* const kEvents[] = {"player %llu entered zone %llu at (%llu.%llu, %llu.%llu)",
                               "session %llu: %llu packets, rtt %llu ms, loss %llu.%llu%% %llu",
                               "query %llu took %llu ms (%llu rows, pool %llu/%llu) %llu",
                               "npc %llu hit player %llu for %llu (crit %llu, armor %llu) %llu"};

// The log, written as a server appends to it: a line at a time, release 2 the same lines and more.
void log_grown(const fs::path& out, std::uint64_t seed) {
  Shape shape(out / "log-grown");
  fs::remove_all(shape.dir);
  Rng rng{seed};
  const std::uint64_t first = (200ull << 20) / divide, grown = first + first / 20;
  const fs::path path = "logs/realm-server.log";
  fs::create_directories((shape.dir / "v1" / path).parent_path());
  fs::create_directories((shape.dir / "v2" / path).parent_path());
  std::ofstream v1(shape.dir / "v1" / path, std::ios::binary), v2(shape.dir / "v2" / path, std::ios::binary);
  std::uint64_t written = 0, millis = 1767225600000ull;
  while (written < grown) {
    millis += rng.below(40);
    const std::uint64_t s = millis / 1000;
    char line[256];
    int n = std::snprintf(line, sizeof line, "%llu.%03llu %s [%s] ", static_cast<unsigned long long>(s),
                          static_cast<unsigned long long>(millis % 1000), kLevels[rng.below(6)],
                          kModules[rng.below(8)]);
    unsigned long long v[6];
    for (auto& x : v) x = rng.below(100000);
    n += std::snprintf(line + n, sizeof line - n, kEvents[rng.below(4)], v[0], v[1] % 500, v[2] % 1000,
                       v[3] % 10, v[4] % 1000, v[5] % 10);
    line[n++] = '\n';
    if (written < first) v1.write(line, n);
    else shape.changed += static_cast<std::uint64_t>(n);
    v2.write(line, n);
    written += static_cast<std::uint64_t>(n);
  }
  if (!v1 || !v2) {
    std::fprintf(stderr, "cannot write the log\n");
    std::exit(1);
  }
  shape.changes.emplace_back(path.string(), path.string());
  shape.finish();
}

// A whole decimal number, or nothing.
bool parse_count(const char* text, std::uint64_t& value) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// At the largest divisor the pack still holds some thirty assets and the small files some 300.
constexpr std::uint64_t kMaxDivide = 64;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: quor_bench_gen_updates <out> <seed> [--divide <n>] [shape...]\n");
    return 2;
  }
  const fs::path out = argv[1];
  std::uint64_t seed = 0;
  if (!parse_count(argv[2], seed)) {
    std::fprintf(stderr, "the seed must be a whole number, not: %s\n", argv[2]);
    return 2;
  }
  std::set<std::string> shapes;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--divide") == 0) {
      if (i + 1 == argc || !parse_count(argv[i + 1], divide) || divide < 1 || divide > kMaxDivide) {
        std::fprintf(stderr, "--divide must be 1 to %llu\n", static_cast<unsigned long long>(kMaxDivide));
        return 2;
      }
      ++i;
    } else {
      shapes.insert(argv[i]);
    }
  }
  const std::set<std::string> known{"pack-replaced", "pack-reexported", "small-files", "pack-aligned",
                                    "log-grown"};
  if (shapes.empty()) shapes = known;
  for (const auto& s : shapes) {
    if (!known.count(s)) {
      std::fprintf(stderr, "unknown shape: %s\n", s.c_str());
      return 2;
    }
  }
  fs::create_directories(out);
  const bool packs = shapes.count("pack-replaced") || shapes.count("pack-reexported") ||
                     shapes.count("pack-aligned");
  Pack pack;
  if (packs) pack = first_pack(out, seed);
  if (shapes.count("pack-replaced")) pack_replaced(out, pack, seed + 1);
  if (shapes.count("pack-reexported")) pack_reexported(out, pack, seed + 2);
  if (shapes.count("small-files")) small_files(out, seed + 3);
  if (shapes.count("pack-aligned")) pack_aligned(out, pack);
  if (shapes.count("log-grown")) log_grown(out, seed + 5);
  return 0;
}
