// The player's one launcher window on Linux: the claim on the data folder's lock, and the socket
// on which its holder answers later starts. Real locks, real sockets, real processes (a holder
// killed the way a crash kills it).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_claim.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using platform::RaiseAnswer;
using platform::WindowClaim;
using Outcome = WindowClaim::Outcome;

// What the window holding the claim was asked for.
class Requests {
 public:
  WindowClaim::RaiseRequest answer(bool open) {
    return [this, open](const std::string& token) {
      const std::lock_guard<std::mutex> lock(mutex_);
      tokens_.push_back(token);
      return open;
    };
  }
  std::vector<std::string> tokens() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return tokens_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> tokens_;
};

// The desktop's activation token of a start, as its environment carries it; restored afterwards.
class StartToken {
 public:
  StartToken(const char* x11, const char* wayland) {
    set("DESKTOP_STARTUP_ID", x11);
    set("XDG_ACTIVATION_TOKEN", wayland);
  }
  ~StartToken() {
    ::unsetenv("DESKTOP_STARTUP_ID");
    ::unsetenv("XDG_ACTIVATION_TOKEN");
  }

 private:
  static void set(const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
};

class WindowClaimTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data_); }
  std::string socket_path() const { return data_ + "/launcher_window.socket"; }

  TempDir root_{"quor-claim"};
  std::string data_ = root_ / "data/Quor";
};

TEST_F(WindowClaimTest, TheFirstClaimHoldsUntilReleasedAndALaterOneFindsItTaken) {
  WindowClaim first;
  ASSERT_EQ(first.try_claim(data_), Outcome::claimed);
  WindowClaim second;
  EXPECT_EQ(second.try_claim(data_), Outcome::taken);
  EXPECT_EQ(second.try_claim(data_), Outcome::taken) << "asking again changes nothing";
  first.release();
  EXPECT_EQ(second.try_claim(data_), Outcome::claimed);
  EXPECT_EQ(first.try_claim(data_), Outcome::taken);
}

TEST_F(WindowClaimTest, ALaterStartIsAnsweredWithTheActivationTokenOfItsStart) {
  WindowClaim holder;
  ASSERT_EQ(holder.try_claim(data_), Outcome::claimed);
  Requests requests;
  ASSERT_TRUE(holder.answer_raise_requests(requests.answer(true)));
  struct Case {
    const char* x11;
    const char* wayland;
    std::string token;
  };
  const Case cases[] = {
      {nullptr, nullptr, ""},
      {"gnome-shell/Quor_Launcher/4321-0-host_TIME123456", nullptr,
       "gnome-shell/Quor_Launcher/4321-0-host_TIME123456"},
      {"x11-id", "wayland-token-7", "wayland-token-7"},  // Wayland's own comes first
      {"", "", ""},
      // Only a desktop's printable token is passed on; the request is answered all the same.
      {"two words", nullptr, ""},
      {"line\nbreak", nullptr, ""},
      {"\xc3\xa9t\xc3\xa9", nullptr, ""},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    const StartToken start(c.x11, c.wayland);
    EXPECT_EQ(platform::ask_launcher_window_to_raise(data_), RaiseAnswer::raised) << c.token;
    expected.push_back(c.token);
  }
  const std::string long_token(600, 'a');
  {
    const StartToken start(long_token.c_str(), nullptr);
    EXPECT_EQ(platform::ask_launcher_window_to_raise(data_), RaiseAnswer::raised);
    expected.push_back("");
  }
  EXPECT_EQ(requests.tokens(), expected);
}

TEST_F(WindowClaimTest, AClosingWindowSaysSoAndOneThatStoppedAnsweringIsSilentButHeld) {
  WindowClaim holder;
  ASSERT_EQ(holder.try_claim(data_), Outcome::claimed);
  EXPECT_EQ(platform::ask_launcher_window_to_raise(data_), RaiseAnswer::no_answer)
      << "claimed, not yet answering: a window starting";
  Requests requests;
  ASSERT_TRUE(holder.answer_raise_requests(requests.answer(false)));
  EXPECT_EQ(platform::ask_launcher_window_to_raise(data_), RaiseAnswer::closing);
  holder.stop_answering();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path()))) << "the socket goes with the answers";
  EXPECT_EQ(platform::ask_launcher_window_to_raise(data_), RaiseAnswer::no_answer);
  WindowClaim later;
  EXPECT_EQ(later.try_claim(data_), Outcome::taken) << "still held while it shuts down";
  holder.release();
  EXPECT_EQ(later.try_claim(data_), Outcome::claimed);
  EXPECT_EQ(requests.tokens().size(), 1u);
}

// A launcher killed as a crash kills it leaves its socket file behind, but the kernel has let go
// of its lock: the next start claims the window and answers on a socket of its own.
TEST_F(WindowClaimTest, TheClaimOfAKilledLauncherGoesWithItAndItsSocketIsReplaced) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    WindowClaim claim;
    const bool held = claim.try_claim(data_) == Outcome::claimed &&
                      claim.answer_raise_requests([](const std::string&) { return true; });
    const char said = held ? 'y' : 'n';
    (void)!::write(ready[1], &said, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(said, 'y');
  EXPECT_EQ(platform::ask_launcher_window_to_raise(data_), RaiseAnswer::raised);
  WindowClaim next;
  EXPECT_EQ(next.try_claim(data_), Outcome::taken);

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  struct stat left {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &left), 0) << "a crash leaves its socket";
  EXPECT_TRUE(S_ISSOCK(left.st_mode));
  EXPECT_EQ(platform::ask_launcher_window_to_raise(data_), RaiseAnswer::no_answer)
      << "nobody listens on a dead launcher's socket";

  ASSERT_EQ(next.try_claim(data_), Outcome::claimed);
  Requests requests;
  ASSERT_TRUE(next.answer_raise_requests(requests.answer(true)));
  EXPECT_EQ(platform::ask_launcher_window_to_raise(data_), RaiseAnswer::raised);
  EXPECT_EQ(requests.tokens().size(), 1u);
}

// Whatever sits under the socket's name when a claim starts answering is replaced: a plain file,
// a link (never followed: the file it leads to stays).
TEST_F(WindowClaimTest, AnythingUnderTheSocketsNameIsReplacedAndNothingItLeadsToIsTouched) {
  const std::string outside = root_ / "outside.txt";
  write_file(outside, "the player's");
  for (const char* kind : {"file", "link"}) {
    SCOPED_TRACE(kind);
    fs::remove(socket_path());
    if (std::string(kind) == "file") write_file(socket_path(), "left over");
    if (std::string(kind) == "link") fs::create_symlink(outside, socket_path());
    WindowClaim holder;
    ASSERT_EQ(holder.try_claim(data_), Outcome::claimed);
    Requests requests;
    ASSERT_TRUE(holder.answer_raise_requests(requests.answer(true)));
    EXPECT_EQ(platform::ask_launcher_window_to_raise(data_), RaiseAnswer::raised);
  }
  EXPECT_EQ(read_file(outside), "the player's");
}

// A data folder deeper than a socket address can name (108 bytes) still gets its answers.
TEST_F(WindowClaimTest, ADataFolderLongerThanASocketAddressStillAnswers) {
  const std::string deep = root_ / (std::string(90, 'd') + "/" + std::string(90, 'e') + "/Quor");
  fs::create_directories(deep);
  ASSERT_GT(deep.size() + std::strlen("/launcher_window.socket"), sizeof(sockaddr_un{}.sun_path));
  WindowClaim holder;
  ASSERT_EQ(holder.try_claim(deep), Outcome::claimed);
  Requests requests;
  ASSERT_TRUE(holder.answer_raise_requests(requests.answer(true)));
  EXPECT_EQ(platform::ask_launcher_window_to_raise(deep), RaiseAnswer::raised);
  EXPECT_TRUE(fs::exists(fs::symlink_status(deep + "/launcher_window.socket")));
  EXPECT_EQ(requests.tokens().size(), 1u);
}

// Peers that send nonsense, too much or nothing at all are dropped; the holder goes on answering.
TEST_F(WindowClaimTest, PeersThatSayNothingOrNonsenseAreDroppedAndTheNextIsAnswered) {
  WindowClaim holder;
  ASSERT_EQ(holder.try_claim(data_), Outcome::claimed);
  Requests requests;
  ASSERT_TRUE(holder.answer_raise_requests(requests.answer(true)));
  const auto connect_raw = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  const auto answer_to = [&](const std::string& sent) {
    const int fd = connect_raw();
    (void)!::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    char reply[64] = {};
    const ssize_t got = ::recv(fd, reply, sizeof reply - 1, 0);
    ::close(fd);
    return got > 0 ? std::string(reply, static_cast<std::size_t>(got)) : std::string();
  };
  for (const std::string& nonsense :
       {std::string("hello\n"), std::string("raisex\n"), std::string("raise\tx\n"),
        std::string(5000, 'r') + "\n", std::string("raise token-without-end")}) {
    EXPECT_EQ(answer_to(nonsense), "") << nonsense.substr(0, 20);
  }
  EXPECT_TRUE(requests.tokens().empty());
  // One that connects and says nothing holds the line only for a moment.
  const int silent = connect_raw();
  EXPECT_EQ(platform::ask_launcher_window_to_raise(data_), RaiseAnswer::raised);
  ::close(silent);
  EXPECT_EQ(answer_to("raise abc\n"), "raised\n");
  EXPECT_EQ(requests.tokens(), (std::vector<std::string>{"", "abc"}));
}

// Only the player's own programs are heard: even with the folder and the socket opened to everyone,
// another user's start is refused unanswered and its request changes nothing. Making another
// user needs root.
TEST_F(WindowClaimTest, AnotherUsersStartIsNotAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  WindowClaim holder;
  ASSERT_EQ(holder.try_claim(data_), Outcome::claimed);
  Requests requests;
  ASSERT_TRUE(holder.answer_raise_requests(requests.answer(true)));
  for (const std::string& folder : {root_.path(), root_ / "data", data_}) {
    fs::permissions(folder, fs::perms(0755));
  }
  fs::permissions(socket_path(), fs::perms(0777));
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // The launcher's own request refuses a holder of another user; this one speaks anyway.
    if (platform::ask_launcher_window_to_raise(data_) != RaiseAnswer::no_answer) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    (void)!::send(fd, "raise x\n", 8, MSG_NOSIGNAL);
    char reply[16];
    ::_exit(::recv(fd, reply, sizeof reply, 0) > 0 ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's start was answered";
  EXPECT_TRUE(requests.tokens().empty());
  EXPECT_EQ(platform::ask_launcher_window_to_raise(data_), RaiseAnswer::raised) << "ours still is";

  // Nor is another user's socket believed, in a folder where anyone could have made one.
  const std::string open_folder = root_ / "open";
  fs::create_directories(open_folder);
  fs::permissions(open_folder, fs::perms(0777));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = open_folder + "/launcher_window.socket";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0777) != 0 || ::listen(fd, 4) != 0) {
      ::_exit(4);
    }
    (void)!::write(ready[1], "y", 1);
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      char request[64];
      (void)!::recv(client, request, sizeof request, 0);
      (void)!::send(client, "raised\n", 7, MSG_NOSIGNAL);
      ::close(client);
    }
  }
  ::close(ready[1]);
  char said = 0;
  EXPECT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(platform::ask_launcher_window_to_raise(open_folder), RaiseAnswer::no_answer)
      << "another user's socket was taken for the player's window";
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
}

// Both sides keep their descriptors out of programs the launcher starts (the game): a game that
// outlived its launcher must not hold the player's claim.
TEST_F(WindowClaimTest, AProgramStartedByTheHolderDoesNotInheritTheClaim) {
  WindowClaim holder;
  ASSERT_EQ(holder.try_claim(data_), Outcome::claimed);
  ASSERT_TRUE(holder.answer_raise_requests([](const std::string&) { return true; }));
  // Closed on exec, like every descriptor of ours: its end tells that the game is running.
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  const pid_t game = ::fork();
  ASSERT_GE(game, 0);
  if (game == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(started[1]);
  char none = 0;
  ASSERT_EQ(::read(started[0], &none, 1), 0);
  ::close(started[0]);
  holder.release();
  WindowClaim next;
  EXPECT_EQ(next.try_claim(data_), Outcome::claimed) << "the game holds no lock of ours";
  ::kill(game, SIGKILL);
  ::waitpid(game, nullptr, 0);
}

}  // namespace
}  // namespace quor::test
