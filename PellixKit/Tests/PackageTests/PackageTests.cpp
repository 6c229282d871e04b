// The client library and the picker kit as a client program gets them: installed into a
// temporary prefix, then a program of its own (its own CMake project in a temporary folder) built
// against the installed CMake package and pkg-config file alone, and run against a real
// `pellixctl serve`.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "TestSupport/ToolProcess.h"

using namespace std::chrono_literals;
using PellixTesting::Environment;
using PellixTesting::TempDir;
using PellixTesting::ToolProcess;
using PellixTesting::ToolResult;
namespace fs = std::filesystem;

namespace {

// Generous guards against a hung build or program; nothing is measured by them.
constexpr auto buildGuard = 300s;
constexpr auto runGuard = 90s;

// What the build steps need from this process's environment besides PATH (the compiler cache
// finds its folder through HOME or its own variables).
Environment buildEnvironment() {
  Environment env;
  for (const char* name : {"HOME", "CCACHE_DIR", "CCACHE_CONFIGPATH", "TMPDIR"})
    if (const char* value = std::getenv(name)) env[name] = value;
  return env;
}

ToolResult cmake(const std::vector<std::string>& args) {
  // cmake finds its own modules through the name it was started by.
  ToolProcess process(CMAKE_COMMAND_PATH, args, buildEnvironment(), CMAKE_COMMAND_PATH);
  auto status = process.wait(buildGuard);
  if (!status) {
    process.kill(SIGKILL);
    status = process.wait(10s);
  }
  return {process.out(), process.err(), status.value_or(-1)};
}

TEST(InstalledPackage, AProgramOfItsOwnUsesTheClientLibraryAndThePickerKit) {
  TempDir root;
  const fs::path prefix = root / "prefix";
  const fs::path source = root / "program";
  const fs::path build = root / "build";

  const ToolResult install =
      cmake({"--install", PELLIX_BUILD_DIR, "--prefix", prefix.string(), "--component", "Development"});
  ASSERT_EQ(install.status, 0) << install;
  // Only what a client program needs: no programs, no udev rules.
  EXPECT_FALSE(fs::exists(prefix / "bin"));

  fs::copy(CLIENT_PROGRAM_DIR, source, fs::copy_options::recursive);
  std::vector<std::string> configure{"-S", source.string(), "-B", build.string(), "-G", CMAKE_GENERATOR_NAME,
                                     "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_PREFIX_PATH=" + prefix.string(),
                                     "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
                                     std::string("-DCMAKE_CXX_COMPILER=") + CXX_COMPILER_PATH,
                                     std::string("-DCMAKE_CXX_FLAGS=") + OUTSIDE_COMPILE_FLAGS,
                                     std::string("-DCMAKE_EXE_LINKER_FLAGS=") + OUTSIDE_LINK_FLAGS};
  if (std::string launcher = CXX_COMPILER_LAUNCHER; !launcher.empty())
    configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=" + launcher);
  const ToolResult configured = cmake(configure);
  ASSERT_EQ(configured.status, 0) << configured;
  const ToolResult built = cmake({"--build", build.string(), "-j", "2"});
  ASSERT_EQ(built.status, 0) << built;

  const Environment env{{"PELLIX_SOCKET", root / "pellix.sock"},
                        {"XDG_RUNTIME_DIR", root.path()},
                        {"XDG_DATA_HOME", root / "data"},
                        {"XDG_DATA_DIRS", root / "data"},
                        {"HOME", root.path()},
                        {"QT_QPA_PLATFORM", "offscreen"}};
  ToolProcess serve(PELLIXCTL_PATH, {"serve"}, env);
  ASSERT_TRUE(serve.waitForErr("\n")) << serve.err();
  ASSERT_EQ(serve.err(), "pellix broker listening at " + root / "pellix.sock" + "\n");

  struct Case {
    const char* program;
    const char* output;
  };
  const Case cases[] = {
      {"echo-frame", "echo 123s [4] DE AD BE EF\n"},
      {"echo-frame-pkgconfig", "echo 123s [4] DE AD BE EF\n"},
      {"show-picker", "picker lists vcan0\n"},
  };
  for (const Case& c : cases) {
    const ToolResult ran = PellixTesting::runTool((build / c.program).string(), {}, env, runGuard);
    EXPECT_EQ(ran.status, 0) << c.program << ": " << ran;
    EXPECT_EQ(ran.out, c.output) << c.program;
  }

  serve.kill(SIGTERM);
  EXPECT_EQ(serve.wait(30s), 0);
}

}  // namespace
