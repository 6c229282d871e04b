// The socket file of the server: what start() may replace and what it must leave alone, the
// file's mode, the path limit, and that stop() removes only its own file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "PellixBroker/PellixSocketServer.h"
#include "PellixBroker/ServerSocketFile.h"
#include "ServerHarness.h"

namespace PellixBroker {
namespace {

namespace fs = std::filesystem;
using ServerTesting::TempDir;

// A broker that is never started: clients that connect in these tests are served by it, but they
// only connect and leave.
class ServerSocketFile : public ::testing::Test {
 protected:
  // Declared before the broker, because the broker's initializer asks it for an executor and
  // members are destroyed in reverse order.
  Concurrency::Runtime runtime{1, "pellix.test.rt"};
  std::shared_ptr<Broker> broker = Broker::make(ServerTesting::quietConfiguration(), runtime.executor());

  // Connections of stopped servers still tell the broker they ended.
  void TearDown() override { runtime.drain(std::chrono::seconds(10)); }
};

// A Unix socket bound at `path`; listening when asked. Closing it leaves the file behind (a
// stale socket, as a crashed broker leaves it).
class RawSocket {
 public:
  RawSocket(const std::string& path, bool listening) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so that a path shorter than sun_path ends in a null byte without one being written.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    if (listening && ::listen(fd_, 4) != 0) throw std::runtime_error("listen");
  }
  ~RawSocket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor lets the destructor run after an explicit close() without closing
    // a number that may by then belong to another file.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Uses lstat, so a symbolic link is described itself and not the file it points to; the test with
// the link depends on that.
struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Returns 0 when something accepts connections at `path`, otherwise the errno of connect:
// ECONNREFUSED for a socket file nobody listens on.
int connectErrno(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Taken before the descriptor is closed, since close may overwrite errno.
  int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Turns the exception of start() into a value that can be compared; nullopt means the server
// started. Exceptions of other types pass through and fail the test.
std::optional<PellixServerError> startError(PellixSocketServer& server) {
  try {
    server.start();
  } catch (const PellixServerError& error) {
    return error;
  }
  return std::nullopt;
}

// A path of exactly `length` bytes inside `dir`.
std::string pathOfLength(const TempDir& dir, std::size_t length) {
  std::string path = dir.path() + "/";
  // `length` must not be less than the directory's path and its slash, or the unsigned subtraction
  // wraps. With a directory of 20 bytes and a length of 103, 21 bytes are there already and 82 are
  // appended.
  path.append(length - path.size(), 's');
  return path;
}

TEST_F(ServerSocketFile, PathOfAtMost103BytesStartsAndALongerOneFailsWithoutTouchingIt) {
  TempDir dir;
  {
    PellixSocketServer server(pathOfLength(dir, 103), broker);
    EXPECT_EQ(startError(server), std::nullopt);
    EXPECT_EQ(connectErrno(server.socketPath()), 0);
    server.stop();
  }
  const std::string tooLong = pathOfLength(dir, 104);
  // With a regular file in place, a server that looked at the path first would report EEXIST.
  // Getting pathTooLong instead shows that the length is checked before the path is examined.
  std::ofstream(tooLong) << "keep";
  PellixSocketServer server(tooLong, broker);
  auto error = startError(server);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, PellixServerError::pathTooLong(tooLong));
  EXPECT_EQ(error->description(), "socket path too long: " + tooLong);
  EXPECT_TRUE(fs::is_regular_file(tooLong));  // nothing removed
}

TEST_F(ServerSocketFile, StaleSocketIsReplacedAndTheNewFileHasMode0600) {
  TempDir dir;
  const std::string path = dir.file("pellix.sock");
  RawSocket stale(path, true);
  stale.close();  // the file stays, nobody listens
  // Proves the starting point: the file exists but has no listener. A missing file would give
  // ENOENT.
  ASSERT_EQ(connectErrno(path), ECONNREFUSED);

  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test.
  mode_t previous = ::umask(0);  // even a permissive umask gives a private socket
  PellixSocketServer server(path, broker);
  auto error = startError(server);
  ::umask(previous);
  ASSERT_EQ(error, std::nullopt);
  auto info = statOf(path);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type and keeps the set-id and sticky bits along with the permissions,
  // so none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(connectErrno(path), 0);
  server.stop();
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_NE(connectErrno(path), 0);
}

TEST_F(ServerSocketFile, LiveSocketAndForeignFilesAreLeftAloneAndStartFails) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    int expectedErrno;
  };
  // Lives outside the loop, so that the listener made by the first case is still open for the
  // check after the last one.
  std::optional<RawSocket> live;
  const Case cases[] = {
      {"live socket", [&](const std::string& p) { live.emplace(p, true); }, EADDRINUSE},
      {"regular file", [](const std::string& p) { std::ofstream(p) << "data"; }, EEXIST},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, EEXIST},
      {"link to a stale socket",
       [&](const std::string& p) {
         // Closed when this lambda returns, which leaves a stale socket behind the link. A stale
         // socket at the path itself would be replaced; one reached through a link must not be.
         RawSocket target(p + ".target", false);
         fs::create_symlink(p + ".target", p);
       },
       EEXIST},
  };
  int index = 0;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::string path = dir.file("case" + std::to_string(index++));
    testCase.make(path);
    auto before = statOf(path);
    PellixSocketServer server(path, broker);
    auto error = startError(server);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, PellixServerError::bindFailed(testCase.expectedErrno, path));
    auto after = statOf(path);
    // The same inode and mode show that the entry was not removed and made anew, which a check for
    // mere existence would miss.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  // The live broker still answers.
  EXPECT_EQ(connectErrno(dir.file("case0")), 0);
}

TEST_F(ServerSocketFile, SecondServerOnALiveServersPathFailsAndTheFirstKeepsItsFile) {
  TempDir dir;
  const std::string path = dir.file("pellix.sock");
  PellixSocketServer first(path, broker);
  ASSERT_EQ(startError(first), std::nullopt);
  PellixSocketServer second(path, broker);
  auto error = startError(second);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), PellixServerError::Kind::bindFailed);
  EXPECT_EQ(error->errorNumber(), EADDRINUSE);
  // start() failed on this server, so its stop() must leave the first server's file and listener
  // working.
  second.stop();  // removes nothing it did not make
  EXPECT_EQ(connectErrno(path), 0);
  first.stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(ServerSocketFile, StopRemovesOnlyTheFileItBound) {
  TempDir dir;
  const std::string path = dir.file("pellix.sock");
  PellixSocketServer server(path, broker);
  ASSERT_EQ(startError(server), std::nullopt);
  // Someone replaced the path meanwhile (another broker's file, or anything else).
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The name is the same but the file is not the one bound, so stop() cannot simply unlink its
  // path.
  std::ofstream(path) << "someone else's";
  server.stop();
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(ServerSocketFile, StartsAgainAfterStopAndStopIsIdempotent) {
  TempDir dir;
  const std::string path = dir.file("pellix.sock");
  PellixSocketServer server(path, broker);
  ASSERT_EQ(startError(server), std::nullopt);
  server.stop();
  // The second call finds the server already stopped and must neither fail nor prevent the start
  // that follows.
  server.stop();
  ASSERT_EQ(startError(server), std::nullopt);
  EXPECT_EQ(connectErrno(path), 0);
  server.stop();
  EXPECT_NE(connectErrno(path), 0);
}

TEST_F(ServerSocketFile, InspectTellsStaleLiveAbsentAndForeignApart) {
  TempDir dir;
  EXPECT_EQ(inspectSocketPath(dir.file("none")), ServerPathState::absent);
  RawSocket live(dir.file("live"), true);
  EXPECT_EQ(inspectSocketPath(dir.file("live")), ServerPathState::liveSocket);
  {
    // Bound but never listening, then closed at the end of the block: a socket file counts as
    // stale even if nobody ever listened on it.
    RawSocket stale(dir.file("stale"), false);
  }
  EXPECT_EQ(inspectSocketPath(dir.file("stale")), ServerPathState::staleSocket);
  std::ofstream(dir.file("file")) << "x";
  EXPECT_EQ(inspectSocketPath(dir.file("file")), ServerPathState::foreignFile);
}

TEST(ServerErrorText, DescriptionsAreTheDocumentedTexts) {
  struct Case {
    PellixServerError error;
    std::string text;
  };
  const Case cases[] = {
      {PellixServerError::socketFailed(24), "socket() failed (errno 24)"},
      {PellixServerError::bindFailed(98, "/run/user/1000/pellix.sock"),
       "bind(/run/user/1000/pellix.sock) failed (errno 98)"},
      {PellixServerError::listenFailed(22), "listen() failed (errno 22)"},
      {PellixServerError::pathTooLong("/a/b"), "socket path too long: /a/b"},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(testCase.error.description(), testCase.text);
    // what() must carry the same text as description(), so that code catching a plain
    // std::exception logs the full message.
    EXPECT_STREQ(testCase.error.what(), testCase.text.c_str());
  }
}

}  // namespace
}  // namespace PellixBroker
