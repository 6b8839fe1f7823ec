// The lists a data folder holds for each client folder: where they are, what is read of them, what
// a run leaves, and how many client folders' lists stay.
#include "patch/held_documents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "patch/sha256.h"
#include "patch/verify/file_list.h"
#include "support/temp_dir.h"

namespace quor::patch {
namespace {

namespace fs = std::filesystem;

class HeldDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(setenv("XDG_DATA_HOME", data_home_.path().c_str(), 1), 0); }
  std::string folder() const { return data_home_.path() + "/Quor/" + kHeldListFolder; }
  std::set<std::string> names() const {
    std::set<std::string> found;
    if (!fs::exists(folder())) return found;
    for (const auto& entry : fs::directory_iterator(folder())) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }
  ListTexts lists_of(const std::string& client_dir) const {
    ListTexts lists;
    lists.client_dir = client_dir;
    return lists;
  }

  test::TempDir data_home_{"quor-data"};
  test::TempDir client_{"quor-client"};
};

std::string digest(const std::string& text) { return sha256_hex(text.data(), text.size()); }

// Named by the client folder's canonical path, so every name of one folder finds its lists.
TEST_F(HeldDocumentsTest, NamedByTheClientFoldersCanonicalPath) {
  const std::string canonical = fs::canonical(client_.path()).string();
  const std::string key = digest(canonical);
  EXPECT_EQ(held_list_path(client_.path(), ListKind::manifest),
            folder() + "/" + key + ".manifest.json");
  EXPECT_EQ(held_list_path(client_.path(), ListKind::verify_index),
            folder() + "/" + key + ".verify_index.tsv");
  fs::create_directory_symlink(client_.path(), data_home_ / "link");
  EXPECT_EQ(held_list_path(data_home_ / "link", ListKind::manifest),
            held_list_path(client_.path() + "/", ListKind::manifest));
}

// What a run that ended well took is what the next run holds; nothing else is written, and the
// files are the player's alone.
TEST_F(HeldDocumentsTest, ARunKeepsWhatItTookAndTheNextRunHoldsIt) {
  ListTexts lists = lists_of(client_.path());
  EXPECT_TRUE(held_text(lists, ListKind::manifest).sha256.empty()) << "nothing held yet";
  keep_taken_lists(lists);
  EXPECT_FALSE(fs::exists(folder())) << "a run that took nothing writes nothing";

  lists.index.taken = "a.pk\t1\tdigest\t1.0\t0\n";
  keep_taken_lists(lists);
  EXPECT_EQ(names().size(), 1u);
  const std::string index_path = held_list_path(client_.path(), ListKind::verify_index);
  struct stat st {};
  ASSERT_EQ(stat(index_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ListTexts next = lists_of(client_.path());
  const HeldText& index = held_text(next, ListKind::verify_index);
  EXPECT_EQ(index.text, lists.index.taken);
  EXPECT_EQ(index.sha256, digest(lists.index.taken));
  EXPECT_TRUE(held_text(next, ListKind::manifest).sha256.empty());
  // Read once per run: a change on disk after the first look is not seen.
  test::write_file(index_path, "changed");
  EXPECT_EQ(held_text(next, ListKind::verify_index).text, lists.index.taken);
}

// A file beyond the launcher's limit for its list, or an empty one, is no held list.
TEST_F(HeldDocumentsTest, AListBeyondItsLimitOrEmptyIsNotRead) {
  const std::string path = held_list_path(client_.path(), ListKind::verify_index);
  fs::create_directories(folder());
  for (const std::uint64_t size : {kMaxVerifyIndexBytes + 1, std::uint64_t{0}}) {
    SCOPED_TRACE(size);
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    fs::resize_file(path, size);
    ListTexts lists = lists_of(client_.path());
    EXPECT_TRUE(held_text(lists, ListKind::verify_index).sha256.empty());
  }
  fs::resize_file(path, kMaxVerifyIndexBytes);
  ListTexts lists = lists_of(client_.path());
  EXPECT_EQ(held_text(lists, ListKind::verify_index).text.size(), kMaxVerifyIndexBytes);
}

// Only a plain file of the launcher's own folder is a held list. A link (to a list that would
// serve, even), a FIFO, a folder, or the folder itself a link is none: nothing is read of it, no
// read waits on it, and a run's lists are never written through a link.
TEST_F(HeldDocumentsTest, APlantedLinkFifoOrFolderIsNoHeldListAndNothingIsWrittenThroughALink) {
  const std::string list = "a.pk\t1\tdigest\t1.0\t0\n";
  const std::string elsewhere = data_home_ / "elsewhere";
  fs::create_directories(elsewhere);
  test::write_file(elsewhere + "/list", list);
  const std::string path = held_list_path(client_.path(), ListKind::verify_index);
  const std::string name = fs::path(path).filename().string();
  test::write_file(elsewhere + "/" + name, list);
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a list", [&] { fs::create_symlink(elsewhere + "/list", path); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(path); }},
      {"the folder a link to one holding the list",
       [&] {
         fs::remove_all(folder());
         fs::create_directory_symlink(elsewhere, folder());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.plant();
    ListTexts lists = lists_of(client_.path());
    EXPECT_TRUE(held_text(lists, ListKind::verify_index).sha256.empty());
    EXPECT_TRUE(held_text(lists, ListKind::verify_index).text.empty());

    lists.index.taken = "taken\t2\tdigest\t2.0\t0\n";
    keep_taken_lists(lists);
    EXPECT_EQ(test::read_file(elsewhere + "/list"), list) << "a link's target stays as it was";
    EXPECT_EQ(test::read_file(elsewhere + "/" + name), list);
  }
  // A link planted as the file is replaced by the list, never followed.
  fs::remove_all(folder());
  fs::create_directories(folder());
  fs::create_symlink(elsewhere + "/list", path);
  ListTexts lists = lists_of(client_.path());
  lists.index.taken = "taken\t2\tdigest\t2.0\t0\n";
  keep_taken_lists(lists);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(test::read_file(path), lists.index.taken);
  EXPECT_EQ(test::read_file(elsewhere + "/list"), list);
}

// The lists of kHeldFolders client folders stay: the ones written longest ago go first, never the
// folder just written, and never a file the launcher did not name.
TEST_F(HeldDocumentsTest, TheListsOfTheFoldersWrittenLongestAgoGoBeyondTheBound) {
  fs::create_directories(folder());
  test::write_file(folder() + "/notes.txt", "mine");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  std::vector<std::string> clients;
  for (std::size_t i = 0; i < kHeldFolders + 2; ++i) {
    clients.push_back(data_home_ / ("client-" + std::to_string(i)));
    ListTexts lists = lists_of(clients.back());
    lists.manifest.taken = "{\"files\":[]}";
    lists.index.taken = "index " + std::to_string(i);
    keep_taken_lists(lists);
    // Written in this order, an hour apart.
    for (const ListKind kind : {ListKind::manifest, ListKind::verify_index}) {
      fs::last_write_time(held_list_path(clients.back(), kind), old + std::chrono::hours(i));
    }
  }
  // The newest write came last, and the bound kept it with the seven before it.
  std::set<std::string> expected = {"notes.txt"};
  for (std::size_t i = 2; i < clients.size(); ++i) {
    for (const ListKind kind : {ListKind::manifest, ListKind::verify_index}) {
      expected.insert(fs::path(held_list_path(clients[i], kind)).filename().string());
    }
  }
  EXPECT_EQ(names(), expected);

  // The oldest folder writes again, which makes it the newest: when one more folder comes, the
  // next oldest goes instead.
  ListTexts again = lists_of(clients[2]);
  again.index.taken = "index again";
  keep_taken_lists(again);
  EXPECT_EQ(names(), expected);
  ListTexts another = lists_of(data_home_ / "client-new");
  another.index.taken = "index new";
  keep_taken_lists(another);
  for (const ListKind kind : {ListKind::manifest, ListKind::verify_index}) {
    EXPECT_TRUE(fs::exists(held_list_path(clients[2], kind)));
    EXPECT_FALSE(fs::exists(held_list_path(clients[3], kind)));
  }
  EXPECT_EQ(names().size(), 2 * (kHeldFolders - 1) + 1 + 1);
}

}  // namespace
}  // namespace quor::patch
