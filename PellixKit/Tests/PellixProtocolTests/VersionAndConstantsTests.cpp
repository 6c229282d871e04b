// Protocol version, shared constants and the socket-path rule.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "PellixProtocol/PellixConstants.h"
#include "PellixProtocol/ProtocolVersion.h"

using namespace PellixProtocol;
namespace fs = std::filesystem;

TEST(ProtocolVersion, WireFormAndDescription) {
  // The major number is the high byte and the minor number the low one: 0x0208 is 2 * 256 + 8,
  // version 2.8.
  EXPECT_EQ(ProtocolVersion::fromWire(0x0208), ProtocolVersion(2, 8));
  EXPECT_EQ(ProtocolVersion(2, 8).wire(), 0x0208);
  EXPECT_EQ(ProtocolVersion(255, 255).wire(), 0xFFFF);
  EXPECT_EQ(ProtocolVersion(2, 8).description(), "2.8");
  EXPECT_EQ(ProtocolVersion(1, 200).description(), "1.200");
  EXPECT_EQ(PellixConstants::protocolVersion.description(), "2.8");
}

TEST(ProtocolVersion, CompatibilityByMajorAndOrdering) {
  const ProtocolVersion v28(2, 8);
  // Only the major numbers have to agree; the other side's minor number may be lower or higher.
  EXPECT_TRUE(v28.isCompatible(ProtocolVersion(2, 2)));
  EXPECT_TRUE(v28.isCompatible(ProtocolVersion(2, 15)));
  EXPECT_FALSE(v28.isCompatible(ProtocolVersion(3, 0)));
  EXPECT_FALSE(v28.isCompatible(ProtocolVersion(1, 8)));
  // The parts compare as numbers: as text, "2.10" would sort before "2.9". The major number
  // decides first, so 1.200 is below 2.0.
  EXPECT_GT(ProtocolVersion(2, 10), ProtocolVersion(2, 9));
  EXPECT_LT(ProtocolVersion(1, 200), ProtocolVersion(2, 0));
  EXPECT_LE(ProtocolVersion(2, 8), ProtocolVersion(2, 8));
  EXPECT_NE(ProtocolVersion(2, 8), ProtocolVersion(2, 7));
}

TEST(PellixConstants, Values) {
  EXPECT_EQ(PellixConstants::ownSendEchoVersion, ProtocolVersion(2, 2));
  EXPECT_EQ(PellixConstants::busBitrateVersion, ProtocolVersion(2, 6));
  EXPECT_EQ(PellixConstants::transmitterVersion, ProtocolVersion(2, 7));
  EXPECT_EQ(PellixConstants::defaultBitsPerSecond, 500000);
  EXPECT_EQ(PellixConstants::socketFilename, "pellix.sock");
  EXPECT_EQ(PellixConstants::socketPathEnvVar, "PELLIX_SOCKET");
  EXPECT_EQ(PellixConstants::pellixBundleID, "com.larkmoor.Pellix");
  EXPECT_EQ(PellixConstants::maxSocketPathLength, 103u);
}

namespace {

// Gives each test a fresh directory under /tmp and a made-up environment, so that the choice of
// socket path can be checked without depending on the variables or the user of the running
// process.
class SocketPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array, and root_
    // can be set only after the call.
    char pattern[] = "/tmp/pellix-proto-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Full owner access is restored first, since removing entries needs it. The error_code
    // overloads keep a failed cleanup from throwing.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  SocketEnvironment environment(std::map<std::string, std::string> variables, uid_t uid = 1000) {
    SocketEnvironment env;
    // The map is captured by value because the lambda outlives this function's parameter. An
    // absent name gives nullopt while an empty value gives an empty string, so tests can tell the
    // two cases apart.
    env.variable = [variables](const std::string& name) -> std::optional<std::string> {
      auto it = variables.find(name);
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
    env.uid = uid;
    // Stands in for /tmp, so the fallback directory is looked for inside the test's own root.
    env.temporaryRoot = root_;
    return env;
  }

  std::string root_;
};

}  // namespace

TEST_F(SocketPath, TheEnvironmentVariableWinsWhenSetAndNotEmpty) {
  const auto location = PellixConstants::socketLocation(
      environment({{"PELLIX_SOCKET", "relative/x.sock"}, {"XDG_RUNTIME_DIR", root_}}));
  // The variable's value is taken as it stands, even when relative. The second member names the
  // private directory, and is nullopt because this path does not use one.
  EXPECT_EQ(location, (SocketLocation{"relative/x.sock", std::nullopt}));
}

TEST_F(SocketPath, AnEmptyVariableFallsThroughToTheRuntimeDirectory) {
  const auto location = PellixConstants::socketLocation(environment({{"PELLIX_SOCKET", ""}, {"XDG_RUNTIME_DIR", root_}}));
  EXPECT_EQ(location, (SocketLocation{root_ + "/pellix.sock", std::nullopt}));
  // A trailing slash on the directory must not lead to a double slash in the path.
  EXPECT_EQ(PellixConstants::socketLocation(environment({{"XDG_RUNTIME_DIR", root_ + "/"}})).path, root_ + "/pellix.sock");
}

TEST_F(SocketPath, AMissingOrRelativeRuntimeDirectoryFallsThroughToThePrivateDirectory) {
  // 1000 is the default uid of environment(); the user's number is part of the directory name.
  const std::string privateDir = root_ + "/com.larkmoor.pellix-1000";
  const SocketLocation expected{privateDir + "/pellix.sock", privateDir};
  EXPECT_EQ(PellixConstants::socketLocation(environment({})), expected);
  EXPECT_EQ(PellixConstants::socketLocation(environment({{"XDG_RUNTIME_DIR", root_ + "/missing"}})), expected);
  EXPECT_EQ(PellixConstants::socketLocation(environment({{"XDG_RUNTIME_DIR", ""}})), expected);
  // Relative names of directories that do exist from here: only their being relative refuses them.
  const std::string relativeRoot = fs::relative(root_, fs::current_path()).string();
  // These three checks guard the loop below: if the relative name did not lead to a real
  // directory, the fallback would be chosen for that reason and the test would show nothing about
  // relative paths.
  ASSERT_FALSE(relativeRoot.empty());
  ASSERT_NE(relativeRoot.front(), '/');
  ASSERT_TRUE(fs::is_directory(relativeRoot));
  for (const std::string& relative : {std::string("."), relativeRoot, relativeRoot + "/"}) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(PellixConstants::socketLocation(environment({{"XDG_RUNTIME_DIR", relative}})), expected);
  }
  // The default root is /tmp.
  SocketEnvironment plain = environment({}, 4242);
  plain.temporaryRoot.clear();
  EXPECT_EQ(PellixConstants::socketLocation(plain).path, "/tmp/com.larkmoor.pellix-4242/pellix.sock");
}

TEST_F(SocketPath, TheProcessEnvironmentIsRead) {
  const char* previous = std::getenv("PELLIX_SOCKET");
  // The value is copied because a later setenv may invalidate the pointer from getenv. The
  // optional keeps "not set" apart from "set but empty", so the end of the test can restore either
  // state.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("PELLIX_SOCKET", "/run/x/pellix-test.sock", 1);
  // EXPECT rather than ASSERT, so that the variable is restored even when this check fails.
  EXPECT_EQ(PellixConstants::socketPath(), "/run/x/pellix-test.sock");
  if (saved) {
    ::setenv("PELLIX_SOCKET", saved->c_str(), 1);
  } else {
    ::unsetenv("PELLIX_SOCKET");
  }
}

TEST_F(SocketPath, ThePrivateDirectoryIsCreated0700AndChecked) {
  const uid_t me = ::geteuid();
  const std::string dir = root_ + "/private";
  // Checking alone does not create the directory. Both functions return an error value that
  // converts to false on success, which is why success is written as ASSERT_FALSE or EXPECT_FALSE
  // here.
  EXPECT_EQ(checkPrivateDirectory(dir, me), std::errc::no_such_file_or_directory);
  ASSERT_FALSE(createPrivateDirectory(dir, me));
  struct stat info {};
  // lstat does not follow a symbolic link, so the mode seen is that of the entry itself.
  ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
  // st_mode also holds the file type; the mask leaves the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // An existing good directory is kept.
  EXPECT_FALSE(createPrivateDirectory(dir, me));
  EXPECT_FALSE(checkPrivateDirectory(dir, me));
  // Someone else's.
  EXPECT_EQ(checkPrivateDirectory(dir, me + 1), std::errc::operation_not_permitted);
  // Group or other bits.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  EXPECT_EQ(checkPrivateDirectory(dir, me), std::errc::permission_denied);
  // Creating over an existing directory with a wrong mode reports the error and does not repair
  // the mode.
  EXPECT_EQ(createPrivateDirectory(dir, me), std::errc::permission_denied);
  // One bit for others is enough for a refusal, even if it grants neither reading nor writing.
  ASSERT_EQ(::chmod(dir.c_str(), 0701), 0);
  EXPECT_EQ(checkPrivateDirectory(dir, me), std::errc::permission_denied);
}

TEST_F(SocketPath, LinksAndFilesAreRefused) {
  const uid_t me = ::geteuid();
  const std::string target = root_ + "/target";
  // The target passes the check in its own right, so the refusals below are due to the link alone.
  ASSERT_FALSE(createPrivateDirectory(target, me));
  const std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(checkPrivateDirectory(link, me), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(createPrivateDirectory(link, me), std::errc::too_many_symbolic_link_levels);
  const std::string file = root_ + "/file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  EXPECT_EQ(checkPrivateDirectory(file, me), std::errc::not_a_directory);
  EXPECT_EQ(createPrivateDirectory(file, me), std::errc::not_a_directory);
  // A parent that does not exist.
  EXPECT_EQ(createPrivateDirectory(root_ + "/no/such", me), std::errc::no_such_file_or_directory);
}
