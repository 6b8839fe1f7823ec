// The lists of each release as deltas against the lists of the older releases a tree keeps: one
// per older release and list, named by its content and by the release, each giving the new list
// from the old one exactly, none where it would save little, and checked by verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/release/service_settings.h"
#include "patch/sha256.h"
#include "patch/zstd_codec.h"
#include "publish.h"
#include "tree_objects.h"
#include "support/client_fixture.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "support/zstd_frames.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

std::string sha256(const std::string& bytes) {
  return patch::sha256_hex(bytes.data(), bytes.size());
}

// The plain lists a release names, as a launcher takes them.
struct Lists {
  std::string manifest;
  std::string index;
};

struct Output {
  int code = -1;
  std::string out;
};

Output run_publish(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = publish::publish_main(args, out, err);
  return {code, out.str() + err.str()};
}

Json release_of(const std::string& out) { return Json::parse(read_file(out + "/release.json")); }

Lists lists_of(const std::string& out) {
  const Json release = release_of(out);
  Lists lists;
  lists.manifest = read_file(out + "/" + release.at("manifest_url").get<std::string>());
  const std::string index = read_file(out + "/" + release.at("verify_zst_url").get<std::string>());
  EXPECT_TRUE(patch::zstd_decompress_exact(index, release.at("verify_raw_size"), lists.index));
  return lists;
}

// The older lists each delta of `member` is from, by its digest, given that it applies to one of
// `older` and yields `now` exactly; the delta objects are as the release lists them.
std::vector<std::string> delta_sources(const std::string& out, const char* member,
                                       const std::vector<std::string>& older,
                                       const std::string& now) {
  std::map<std::string, const std::string*> by_digest;
  for (const std::string& text : older) by_digest[sha256(text)] = &text;
  std::vector<std::string> sources;
  for (const Json& delta : release_of(out).value(member, Json::array())) {
    const std::string url = delta.at("url").get<std::string>();
    const std::string bytes = read_file(out + "/" + url);
    EXPECT_EQ(bytes.size(), delta.at("size").get<std::uint64_t>()) << url;
    EXPECT_EQ(sha256(bytes), delta.at("sha256")) << url;
    EXPECT_EQ(url, "docs/deltas/" + sha256(bytes) + ".zst");
    const auto from = by_digest.find(delta.at("from").get<std::string>());
    if (from == by_digest.end()) {
      ADD_FAILURE() << url << " is from no older list";
      continue;
    }
    std::string applied;
    EXPECT_TRUE(patch::zstd_decompress_against(bytes, *from->second, now.size(), applied)) << url;
    EXPECT_TRUE(applied == now) << url << " does not give the new list";
    sources.push_back(from->first);
  }
  return sources;
}

class PublishDeltasTest : public ::testing::Test {
 protected:
  // Release `n` of a client of 300 small files, `n` of them changed since release 1.
  void publish(int n, const std::vector<std::string>& args = {}) {
    std::vector<FixtureFile> files;
    for (int i = 0; i < 300; ++i) {
      files.push_back({"data/f" + std::to_string(i), 500 + static_cast<std::uint64_t>(i) * 7,
                       static_cast<std::uint32_t>(i < n ? 1000 * n + i : i + 1)});
    }
    fs::remove_all(client_);
    make_client(client_, files);
    std::vector<std::string> all = {"--chunk-size", "65536", "--previous", out_};
    if (!fs::exists(out_ + "/release.json")) all.resize(2);
    all.insert(all.end(), args.begin(), args.end());
    publish_client(client_, out_, "1." + std::to_string(n) + ".0", all);
    published.push_back(lists_of(out_));
  }

  std::vector<std::string> older(std::string Lists::*list, std::size_t count) const {
    std::vector<std::string> texts;
    for (std::size_t i = published.size() - 1 - count; i + 1 < published.size(); ++i) {
      texts.push_back(published[i].*list);
    }
    return texts;
  }

  TempDir root_;
  std::string client_ = root_ / "client";
  std::string out_ = root_ / "service";
  std::vector<Lists> published;
  patch::testing::ScopedServiceSettings settings_{test_service_settings()};
};

// With the default --keep 3, release 3 offers each list from releases 1 and 2; --keep says how
// many older releases get deltas, and --keep 1 none.
TEST_F(PublishDeltasTest, EachListComesAsADeltaFromEachOlderReleaseKept) {
  for (int n = 1; n <= 3; ++n) publish(n);
  const Lists& now = published.back();
  for (const auto& [member, list] : {std::pair{"manifest_deltas", &Lists::manifest},
                                     std::pair{"verify_deltas", &Lists::index}}) {
    SCOPED_TRACE(member);
    const std::vector<std::string> texts = older(list, 2);
    const std::vector<std::string> sources = delta_sources(out_, member, texts, now.*list);
    EXPECT_EQ(sources, (std::vector<std::string>{sha256(texts[1]), sha256(texts[0])}))
        << "one from each older release, the newest first";
    // Markedly smaller than the whole compressed list.
    const Json release = release_of(out_);
    for (const Json& delta : release.at(member)) {
      const char* whole = list == &Lists::manifest ? "manifest_zst_url" : "verify_zst_url";
      EXPECT_LE(delta.at("size").get<std::uint64_t>() * 2,
                fs::file_size(out_ + "/" + release.at(whole).get<std::string>()));
    }
  }

  publish(4, {"--keep", "2"});
  EXPECT_EQ(release_of(out_).at("manifest_deltas").size(), 1u);
  EXPECT_EQ(release_of(out_).at("verify_deltas").size(), 1u);
  publish(5, {"--keep", "1"});
  EXPECT_FALSE(release_of(out_).contains("manifest_deltas"));
  EXPECT_FALSE(release_of(out_).contains("verify_deltas"));
  EXPECT_FALSE(fs::exists(out_ + "/docs/deltas") && !fs::is_empty(out_ + "/docs/deltas"))
      << "deltas of releases no longer kept go with their documents";
}

// No delta where a launcher would save little (lists that share nothing), or none at all (the
// same lists again: a launcher holding them takes them as they are).
TEST_F(PublishDeltasTest, NoDeltaWhereItSavesLittleOrTheListIsTheSame) {
  publish(1);
  // Release 1 again: the same files, the same version labels.
  publish_client(client_, out_, "1.1.0", {"--chunk-size", "65536", "--previous", out_});
  EXPECT_EQ(lists_of(out_).index, published.back().index);
  EXPECT_FALSE(release_of(out_).contains("verify_deltas"));
  EXPECT_FALSE(release_of(out_).contains("manifest_deltas"));

  // Every file new, under other names.
  fs::remove_all(client_);
  std::vector<FixtureFile> files;
  for (int i = 0; i < 300; ++i) {
    files.push_back({"other/g" + std::to_string(i), 900, static_cast<std::uint32_t>(9000 + i)});
  }
  make_client(client_, files);
  publish_client(client_, out_, "2.0.0", {"--chunk-size", "65536", "--previous", out_});
  EXPECT_FALSE(release_of(out_).contains("verify_deltas"));
  EXPECT_FALSE(release_of(out_).contains("manifest_deltas"));
}

// resign keeps what the release offers, the record of releases names the deltas (so whatever
// keeps a release's documents keeps them), and verify checks the objects: one missing is a
// warning, since a launcher then fetches the whole list.
TEST_F(PublishDeltasTest, TheRecordNamesTheDeltasResignKeepsThemAndVerifyChecksThem) {
  for (int n = 1; n <= 2; ++n) publish(n);
  const Json before = release_of(out_);
  const Output resigned =
      run_publish({"resign", "--key", test_key_pair().private_key_file, "--out", out_});
  ASSERT_EQ(resigned.code, 0) << resigned.out;
  const Json after = release_of(out_);
  EXPECT_EQ(after.at("manifest_deltas"), before.at("manifest_deltas"));
  EXPECT_EQ(after.at("verify_deltas"), before.at("verify_deltas"));

  const Json history = Json::parse(read_file(out_ + "/docs/history.json"));
  const Json& documents = history.at("releases").at(0).at("documents");
  for (const char* member : {"manifest_deltas", "verify_deltas"}) {
    const std::string url = after.at(member).at(0).at("url").get<std::string>();
    EXPECT_NE(std::find(documents.begin(), documents.end(), url), documents.end()) << url;
  }

  const std::vector<std::string> verify = {"verify", "--tree", out_, "--public-key",
                                           test_key_pair().public_hex};
  const Output sound = run_publish(verify);
  EXPECT_EQ(sound.code, 0) << sound.out;
  EXPECT_NE(sound.out.find("list deltas: 2 of 2 as listed, 2 applied to the older lists the tree "
                           "keeps"),
            std::string::npos)
      << sound.out;

  // Manifest deltas that are objects as the signed release lists them, and give no manifest the
  // release signed from the list they are from: one made against other bytes (the decoder
  // refuses it), one that decodes to another manifest.
  std::string other_manifest = published.back().manifest;
  other_manifest[other_manifest.size() / 2] ^= 0x01;
  const struct {
    const char* name;
    std::string delta;
  } wrong_deltas[] = {
      {"made against other bytes",
       zstd_compress_against(published.back().manifest, published[0].manifest + " ")},
      {"giving another manifest", zstd_compress_against(other_manifest, published[0].manifest)},
  };
  const std::string made_wrong = after.at("manifest_deltas").at(0).at("url").get<std::string>();
  const std::string sound_delta = read_file(out_ + "/" + made_wrong);
  for (const auto& c : wrong_deltas) {
    SCOPED_TRACE(c.name);
    write_file(out_ + "/" + made_wrong, c.delta);
    Json edited = after;
    edited["manifest_deltas"][0]["size"] = c.delta.size();
    edited["manifest_deltas"][0]["sha256"] = sha256(c.delta);
    const std::string edited_bytes = edited.dump();
    write_file(out_ + "/release.json", edited_bytes);
    write_file(out_ + "/release.json.sig", sign_hex(edited_bytes));
    const Output checked = run_publish(verify);
    EXPECT_EQ(checked.code, 0) << checked.out;
    EXPECT_NE(checked.out.find("warning: delta " + made_wrong +
                               " does not give the release's manifest from the list it is from: "
                               "launchers on that release fetch the whole list instead"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("list deltas: 2 of 2 as listed, 1 applied"), std::string::npos)
        << checked.out;
  }
  write_file(out_ + "/" + made_wrong, sound_delta);
  write_file(out_ + "/release.json", after.dump());
  write_file(out_ + "/release.json.sig", sign_hex(after.dump()));

  const std::string missing = after.at("verify_deltas").at(0).at("url").get<std::string>();
  fs::remove(out_ + "/" + missing);
  const Output one_missing = run_publish(verify);
  EXPECT_EQ(one_missing.code, 0) << one_missing.out;
  EXPECT_NE(one_missing.out.find("warning: delta " + missing +
                                 " is missing: launchers on an older release fetch the whole "
                                 "list instead"),
            std::string::npos)
      << one_missing.out;
  EXPECT_NE(one_missing.out.find("list deltas: 1 of 2 as listed, 1 applied"), std::string::npos)
      << one_missing.out;
}

// prune and upload take the deltas for documents of the tree, named by their content: upload
// copies them with the other documents before the release, prune weighs them as it weighs any
// document. A link or another name in their folder is none.
TEST_F(PublishDeltasTest, TheDeltasAreDocumentsOfTheTree) {
  for (int n = 1; n <= 2; ++n) publish(n);
  const Json release = release_of(out_);
  std::set<std::string> deltas;
  for (const char* member : {"manifest_deltas", "verify_deltas"}) {
    const std::string url = release.at(member).at(0).at("url").get<std::string>();
    EXPECT_TRUE(publish::is_document_object_path(url)) << url;
    deltas.insert(url);
  }
  fs::create_symlink(out_ + "/" + *deltas.begin(),
                     out_ + "/docs/deltas/" + std::string(64, 'a') + ".zst");
  write_file(out_ + "/docs/deltas/notes.txt", "mine");
  EXPECT_FALSE(publish::is_document_object_path("docs/deltas/notes.txt"));
  EXPECT_FALSE(publish::is_document_object_path("docs/deltas/" + std::string(64, 'A') + ".zst"));
  std::set<std::string> visited;
  publish::for_each_content_object(out_, [&](const publish::TreeObject& object) {
    if (object.path.rfind("docs/deltas/", 0) == 0) visited.insert(object.path);
  });
  EXPECT_EQ(visited, deltas);
}

}  // namespace
}  // namespace quor::test
