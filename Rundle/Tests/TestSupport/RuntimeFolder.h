#pragma once
// A runtime folder of the test process's own. Qt keeps runtime files in XDG_RUNTIME_DIR and,
// when that is unset (a plain ctest, CI's runuser), makes <temp>/runtime-<user> and leaves it
// there for good. A suite that starts Qt calls registerRuntimeFolder once, before its Qt
// application is made: from before its first test to after its last one, XDG_RUNTIME_DIR names
// a private (0700) folder under the temporary folder, removed with its content at the end, and
// the suite's own tests check that Qt keeps its files there and that a run leaves nothing behind.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <QStandardPaths>

#include "TestSupport/TempDir.h"
#include "TestSupport/ToolProcess.h"

namespace PellixTesting {

class RuntimeFolder {
 public:
  RuntimeFolder() {
    if (const char* value = ::getenv(variable)) previous_ = value;
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-test-runtime-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
    ::setenv(variable, path_.c_str(), 1);
  }
  ~RuntimeFolder() {
    if (previous_)
      ::setenv(variable, previous_->c_str(), 1);
    else
      ::unsetenv(variable);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

 private:
  static constexpr const char* variable = "XDG_RUNTIME_DIR";
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

class RuntimeFolderEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { folder_.emplace(); }
  void TearDown() override { folder_.reset(); }

 private:
  std::optional<RuntimeFolder> folder_;
};

/// Whether `location` (where Qt keeps its runtime files) is the folder RuntimeFolder gives the
/// process: named in XDG_RUNTIME_DIR, under the temporary folder, ours and private.
inline ::testing::AssertionResult isOwnRuntimeFolder(const std::filesystem::path& location) {
  const char* named = ::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (named == nullptr || location != named || location.parent_path() != std::filesystem::temp_directory_path() ||
      !location.filename().string().starts_with("pellix-test-runtime-"))
    return ::testing::AssertionFailure() << location << " is not the test process's own runtime folder ("
                                         << (named ? named : "XDG_RUNTIME_DIR unset") << ")";
  if (::lstat(location.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700)
    return ::testing::AssertionFailure() << location << " is not a private folder of this user";
  return ::testing::AssertionSuccess();
}

/// Runs `test` of this test program as a plain ctest or CI's runuser does, with no
/// XDG_RUNTIME_DIR, and with a temporary folder (TMPDIR) of its own: it passes and leaves that
/// folder empty.
inline ::testing::AssertionResult leavesNothingInTheTemporaryFolder(const std::string& test, Environment env) {
  const TempDir temporary;
  env["TMPDIR"] = temporary.path();
  const ToolResult run = runTool("/proc/self/exe", {"--gtest_filter=" + test}, env, std::chrono::seconds(120));
  std::string left;
  for (const auto& entry : std::filesystem::directory_iterator(temporary.path()))
    left += " " + entry.path().filename().string();
  if (run.status != 0 || run.out.find("[  PASSED  ] 1 test.") == std::string::npos || !left.empty())
    return ::testing::AssertionFailure() << "left in the temporary folder:" << left << "\n" << run;
  return ::testing::AssertionSuccess();
}

namespace detail {

/// A test whose body is a function, for tests registered at run time.
class FunctionTest : public ::testing::Test {
 public:
  explicit FunctionTest(std::function<void()> body) : body_(std::move(body)) {}
  void TestBody() override { body_(); }

 private:
  std::function<void()> body_;
};

}  // namespace detail

/// Gives the test process its runtime folder (RuntimeFolderEnvironment, as a global environment)
/// and registers the suite's tests of it, QtRuntimeFolder.*. `startQt` makes the suite's Qt
/// application, for a suite that makes it on first use. Call it once per suite, before its Qt
/// application is made (a global environment registered later is set up after this one).
inline bool registerRuntimeFolder(std::function<void()> startQt = {}) {
  ::testing::AddGlobalTestEnvironment(new RuntimeFolderEnvironment);  // GoogleTest takes ownership
  const auto add = [](const char* name, std::function<void()> body) {
    ::testing::RegisterTest("QtRuntimeFolder", name, nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> detail::FunctionTest* { return new detail::FunctionTest(body); });
  };
  add("IsTheSuitesOwnPrivateFolder", [startQt] {
    if (startQt) startQt();
    EXPECT_TRUE(isOwnRuntimeFolder(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString()));
  });
  add("ARunWithNoRuntimeDirectoryLeavesNothingInTheTemporaryFolder", [] {
    EXPECT_TRUE(leavesNothingInTheTemporaryFolder("QtRuntimeFolder.IsTheSuitesOwnPrivateFolder",
                                                  {{"QT_QPA_PLATFORM", "offscreen"}}));
  });
  return true;
}

}  // namespace PellixTesting
