// The build installed as a user would install it, with the README's own command
// (`cmake --install <build> --prefix <dir>`) run by a user who is not root, into a temporary
// prefix that user owns; then programs of their own built against the installed package alone
// (the README's client program, with g++ and clang++, through the CMake package with Qt hidden
// and through pkg-config; a bus picker program), run against the installed `pellixctl serve`.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "InstallingUser.h"
#include "TestSupport/Polling.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/ToolProcess.h"

using namespace std::chrono_literals;
using PellixTesting::Environment;
using PellixTesting::filesUnder;
using PellixTesting::installingUser;
using PellixTesting::readFile;
using PellixTesting::run;
using PellixTesting::runAsUser;
using PellixTesting::TempDir;
using PellixTesting::ToolProcess;
using PellixTesting::ToolResult;
namespace fs = std::filesystem;

namespace {

// A generous guard against a hung program; nothing is measured by it.
constexpr auto runGuard = 90s;

// What the build steps need from this process's environment besides PATH (the compiler cache
// finds its folder through HOME or its own variables).
Environment buildEnvironment() {
  Environment env;
  for (const char* name : {"HOME", "CCACHE_DIR", "CCACHE_CONFIGPATH", "TMPDIR"})
    if (const char* value = std::getenv(name)) env[name] = value;
  return env;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) result.push_back(line);
  return result;
}

bool isInside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

// A folder owned by the installing user, inside a folder every user may pass through.
void makeUserFolder(const fs::path& folder) {
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), installingUser(), static_cast<gid_t>(-1)), 0) << folder;
}

fs::path manifestPath(const std::string& component) {
  return fs::path(PELLIX_BUILD_DIR) / (component.empty() ? "install_manifest.txt" : "install_manifest_" + component + ".txt");
}

// The README's own install command, run by the installing user; `listed` receives what it lists
// as installed. `cmake --install` writes that list into the build folder, which belongs to the
// user who builds: the list is handed to the installing user for the install, and the user's own
// list is put back afterwards as it was.
ToolResult installAsUser(const fs::path& prefix, const Environment& env = {}, const std::string& component = "",
                         std::vector<std::string>* listed = nullptr) {
  const fs::path manifest = manifestPath(component);
  const PellixTesting::KeptFile usersList(manifest);
  std::ofstream(manifest, std::ios::trunc).close();
  if (::chown(manifest.c_str(), installingUser(), static_cast<gid_t>(-1)) != 0)
    return {"", "could not hand " + manifest.string() + " to the installing user", -1};
  std::vector<std::string> args{"--install", PELLIX_BUILD_DIR, "--prefix", prefix.string()};
  if (!component.empty()) args.insert(args.end(), {"--component", component});
  ToolResult result = runAsUser(CMAKE_COMMAND_PATH, args, env);
  if (listed != nullptr) *listed = lines(readFile(manifest));
  return result;
}

// The fenced blocks of one README section, by their language.
std::multimap<std::string, std::string> readmeBlocks(const std::string& section) {
  std::multimap<std::string, std::string> blocks;
  std::ifstream in(README_PATH);
  bool inSection = false;
  std::optional<std::string> language;
  std::string block;
  for (std::string line; std::getline(in, line);) {
    if (!language && line.starts_with("## ")) inSection = line == "## " + section;
    if (!inSection) continue;
    if (line.starts_with("```")) {
      if (language) {
        blocks.emplace(*language, block);
        language.reset();
      } else {
        language = line.substr(3);
        block.clear();
      }
    } else if (language) {
      block += line + "\n";
    }
  }
  return blocks;
}

std::string onlyBlock(const std::multimap<std::string, std::string>& blocks, const std::string& language) {
  EXPECT_EQ(blocks.count(language), 1u) << "```" << language << " blocks in the README's client section";
  auto it = blocks.find(language);
  return it == blocks.end() ? std::string() : it->second;
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A compiler a client program may use: its path and the sanitizer flags (compiling and linking)
// that let it link the installed libraries of this build, which carry its instrumentation.
struct Compiler {
  std::string name;
  std::string path;
  std::string flags;
};

const Compiler compilers[] = {{"g++", GXX_PATH, GXX_SANITIZE_FLAGS}, {"clang++", CLANGXX_PATH, CLANGXX_SANITIZE_FLAGS}};

// A prefix with the build installed by the README's command as a user who is not root, kept for
// every test of the suite; and a broker served by the installed pellixctl.
class InstalledPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    ::chmod(root_->path().c_str(), 0755);
    fs::create_directory(root() / "run");
    fs::permissions(root() / "run", fs::perms::owner_all);
    prefix_ = root() / "prefix";
    makeUserFolder(prefix_);
    usersManifest_ = readFile(manifestPath(""));
    installed_ = installAsUser(prefix_, {}, "", &installedFiles_);
  }
  static void TearDownTestSuite() { root_.reset(); }

  void SetUp() override { ASSERT_EQ(installed_.status, 0) << installed_; }

  static fs::path root() { return root_->path(); }
  static Environment brokerEnvironment() {
    return {{"PELLIX_SOCKET", root() / "pellix.sock"}, {"XDG_RUNTIME_DIR", root() / "run"},
            {"XDG_DATA_HOME", root() / "data"},        {"XDG_DATA_DIRS", root() / "data"},
            {"HOME", root()},                          {"QT_QPA_PLATFORM", "offscreen"}};
  }

  // Starts the installed broker; false with the reason when it does not listen.
  ::testing::AssertionResult serve(std::optional<ToolProcess>& broker) {
    broker.emplace((prefix_ / "bin/pellixctl").string(), std::vector<std::string>{"serve"}, brokerEnvironment());
    const std::string expected = "pellix broker listening at " + (root() / "pellix.sock").string() + "\n";
    if (!broker->waitForErr("\n") || broker->err() != expected)
      return ::testing::AssertionFailure() << "the installed broker did not start: " << broker->err();
    return ::testing::AssertionSuccess();
  }

  // Configures and builds a CMake project of its own against the installed package alone.
  static ::testing::AssertionResult buildAgainstThePackage(const fs::path& source, const fs::path& build,
                                                           const Compiler& compiler,
                                                           const std::vector<std::string>& options = {}) {
    std::vector<std::string> configure{"-S", source.string(), "-B", build.string(), "-G", CMAKE_GENERATOR_NAME,
                                       "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_PREFIX_PATH=" + prefix_.string(),
                                       "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF", "-DCMAKE_CXX_COMPILER=" + compiler.path,
                                       "-DCMAKE_CXX_FLAGS=" + compiler.flags, "-DCMAKE_EXE_LINKER_FLAGS=" + compiler.flags};
    configure.insert(configure.end(), options.begin(), options.end());
    if (std::string launcher = CXX_COMPILER_LAUNCHER; !launcher.empty())
      configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=" + launcher);
    const ToolResult configured = run(CMAKE_COMMAND_PATH, configure, buildEnvironment());
    if (configured.status != 0) return ::testing::AssertionFailure() << "configuring " << source << ": " << configured;
    const ToolResult built = run(CMAKE_COMMAND_PATH, {"--build", build.string(), "-j", "2"}, buildEnvironment());
    if (built.status != 0) return ::testing::AssertionFailure() << "building " << source << ": " << built;
    return ::testing::AssertionSuccess();
  }

  static void stop(std::optional<ToolProcess>& broker) {
    broker->kill(SIGTERM);
    EXPECT_EQ(broker->wait(30s), 0);
  }

  static inline std::unique_ptr<TempDir> root_;
  static inline fs::path prefix_;
  static inline ToolResult installed_;
  static inline std::string usersManifest_;  // the build folder's list of installed files before the suite
  static inline std::vector<std::string> installedFiles_;
};

TEST_F(InstalledPackage, TheReadmeCommandRunByAUserWritesEverythingUnderThePrefix) {
  // Every file in its place under the prefix, the udev rules too.
  for (const char* file :
       {"bin/pellixctl", "bin/Pellix", "lib/udev/rules.d/70-pellix-adapters.rules",
        "share/applications/com.larkmoor.Pellix.desktop", "lib/cmake/PellixKit/PellixKitConfig.cmake",
        "lib/pkgconfig/pellix-client.pc", "lib/PellixKit/libPellixClient.a", "include/PellixKit/PellixClient/PellixProxyChannel.h"})
    EXPECT_TRUE(fs::is_regular_file(prefix_ / file)) << file;
  // What the install lists is all it wrote, and all of it lies under the prefix.
  ASSERT_FALSE(installedFiles_.empty());
  for (const std::string& file : installedFiles_) EXPECT_TRUE(isInside(file, prefix_)) << file;
  EXPECT_EQ(filesUnder(prefix_), std::set<std::string>(installedFiles_.begin(), installedFiles_.end()));
}

TEST_F(InstalledPackage, TheUsersListOfInstalledFilesStaysAsItWas) {
  EXPECT_EQ(readFile(manifestPath("")), usersManifest_);
}

TEST_F(InstalledPackage, DestdirPutsEverythingUnderItAndKeepsThePrefixInsideTheFiles) {
  const fs::path stage = root() / "stage";
  makeUserFolder(stage);
  std::vector<std::string> stagedFiles;
  const ToolResult staged = installAsUser("/usr/local", {{"DESTDIR", stage.string()}}, "", &stagedFiles);
  ASSERT_EQ(staged.status, 0) << staged;
  // The same files as under a prefix, each where it belongs below the stage and nowhere else.
  std::set<std::string> expected;
  for (const std::string& file : installedFiles_)
    expected.insert((stage / "usr/local" / fs::path(file).lexically_relative(prefix_)).string());
  EXPECT_EQ(filesUnder(stage), expected);
  std::set<std::string> listed;
  for (const std::string& file : stagedFiles) listed.insert((stage / fs::path(file).relative_path()).string());
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(fs::is_regular_file(stage / "usr/local/lib/udev/rules.d/70-pellix-adapters.rules"));
  // The desktop entry starts the program where it will be, not where it was staged.
  EXPECT_NE(readFile(stage / "usr/local/share/applications/com.larkmoor.Pellix.desktop").find("\nExec=\"/usr/local/bin/Pellix\"\n"),
            std::string::npos);
}

TEST_F(InstalledPackage, TheInstalledPellixctlReadsTheCataloguesInstalledUnderItsPrefix) {
  // The build's test catalogues, installed under the same prefix by the same command.
  const ToolResult catalogues = installAsUser(prefix_, {}, "PellixTestCatalogues");
  ASSERT_EQ(catalogues.status, 0) << catalogues;
  ASSERT_TRUE(fs::is_regular_file(prefix_ / "share/locale/qaa/LC_MESSAGES/PellixKit_PellixCLI.mo"));

  std::optional<ToolProcess> broker;
  ASSERT_TRUE(serve(broker));
  Environment env = brokerEnvironment();
  env["LANGUAGE"] = "qaa";  // read by gettext in any locale but "C"
  const ToolResult listed = PellixTesting::runTool((prefix_ / "bin/pellixctl").string(), {"rbus", "ls"}, env, runGuard);
  EXPECT_EQ(listed, (ToolResult{"(no remote buses): PellixKit_PellixCLI\n", "", 0}));
  stop(broker);
}

TEST_F(InstalledPackage, InstallingAgainWritesNothing) {
  const ToolResult again = installAsUser(prefix_);
  ASSERT_EQ(again.status, 0) << again;
  for (const std::string& line : lines(again.out)) {
    if (!line.starts_with("-- Install configuration: ")) {
      EXPECT_TRUE(line.starts_with("-- Up-to-date: ")) << line;
    }
  }
  EXPECT_NE(again.out.find("-- Up-to-date: " + (prefix_ / "share/applications/com.larkmoor.Pellix.desktop").string()),
            std::string::npos)
      << again;
}

TEST(Catalogues, ConfiguringAgainCompilesNoCatalogueAgain) {
  // A project of its own with one text domain, and so its probe catalogue.
  TempDir root;
  const fs::path source = fs::path(root.path()) / "source";
  const fs::path build = fs::path(root.path()) / "build";
  fs::create_directories(source);
  writeFile(source / "CMakeLists.txt", std::string("cmake_minimum_required(VERSION 3.25)\nproject(Probe NONE)\n") +
                                           "include(" + PELLIX_SOURCE_DIR + "/cmake/PellixLocale.cmake)\n" +
                                           "pellix_locale(Probe_Domain PROBE_TEXTS \"A \\\"quoted\\\" text\")\n");
  const std::vector<std::string> configure{"-S", source.string(), "-B", build.string(), "-G", CMAKE_GENERATOR_NAME};
  const std::vector<std::string> compile{"--build", build.string(), "--target", "all", "pellix_probe_catalogues"};
  for (const auto* step : {&configure, &compile}) {
    const ToolResult ran = run(CMAKE_COMMAND_PATH, *step, buildEnvironment());
    ASSERT_EQ(ran.status, 0) << ran;
  }
  ASSERT_TRUE(fs::is_regular_file(build / "bin/locale/qaa/LC_MESSAGES/Probe_Domain.mo"));

  const ToolResult configured = run(CMAKE_COMMAND_PATH, configure, buildEnvironment());
  ASSERT_EQ(configured.status, 0) << configured;
  const ToolResult compiled = run(CMAKE_COMMAND_PATH, compile, buildEnvironment());
  ASSERT_EQ(compiled.status, 0) << compiled;
  EXPECT_EQ(compiled.out.find("Compiling"), std::string::npos) << compiled;
}

// The process serving the socket at `path`, by its credentials; absent when none answers.
std::optional<pid_t> serverOf(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  std::optional<pid_t> pid;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
    pid = credentials.pid;
  ::close(fd);
  return pid;
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool hasEnded(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end == std::string::npos || stat.compare(end, 3, ") Z") == 0;
}

TEST_F(InstalledPackage, WithNoBrokerTheInstalledPellixctlStartsTheInstalledTrayApplication) {
  // A user of its own with nothing running: the XDG data folders name nothing of the prefix, so
  // the desktop entry is found only where the library was installed. Root never launches the
  // application: as root, the user who installed runs it.
  const fs::path home = root() / "launching-user";
  for (const fs::path& folder : {home, home / "run", home / "data"}) makeUserFolder(folder);
  fs::permissions(home / "run", fs::perms::owner_all);
  const fs::path socket = home / "pellix.sock";
  const Environment env{{"PELLIX_SOCKET", socket.string()}, {"XDG_RUNTIME_DIR", (home / "run").string()},
                        {"XDG_DATA_HOME", (home / "data").string()}, {"XDG_DATA_DIRS", (home / "data").string()},
                        {"XDG_CONFIG_HOME", (home / "config").string()}, {"HOME", home.string()},
                        {"QT_QPA_PLATFORM", "offscreen"}};
  ASSERT_FALSE(serverOf(socket));

  const ToolResult listed = runAsUser((prefix_ / "bin/pellixctl").string(), {"list"}, env);
  const std::optional<pid_t> application = serverOf(socket);
  if (application) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*application) + "/exe", ec), prefix_ / "bin/Pellix");
    ::kill(*application, SIGTERM);
    EXPECT_TRUE(PellixTesting::eventually([&] { return hasEnded(*application); }, runGuard));
  }
  EXPECT_EQ(listed.status, 0) << listed;
  EXPECT_NE(listed.out.find("vcan0"), std::string::npos) << listed;
  EXPECT_TRUE(application.has_value()) << "no application serves " << socket;
}

TEST_F(InstalledPackage, TheReadmeClientProgramBuildsWithEachCompilerAndEchoesAFrame) {
  const auto blocks = readmeBlocks("Writing a client program");
  const std::string program = onlyBlock(blocks, "cpp");
  const std::string lists = onlyBlock(blocks, "cmake");
  const std::string command = onlyBlock(blocks, "sh");
  ASSERT_TRUE(command.starts_with("c++ ")) << command;
  ASSERT_EQ(lines(command).size(), 1u) << command;

  std::optional<ToolProcess> broker;
  ASSERT_TRUE(serve(broker));
  for (const Compiler& compiler : compilers) {
    SCOPED_TRACE(compiler.name);
    const fs::path source = root() / ("client-" + compiler.name);
    const fs::path build = source / "build";
    fs::create_directories(source);
    writeFile(source / "echo-frame.cpp", program);
    writeFile(source / "CMakeLists.txt", lists);

    // Through the CMake package, with Qt hidden: the client library needs none.
    ASSERT_TRUE(buildAgainstThePackage(source, build, compiler, {"-DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON"}));

    // Through pkg-config, by the README's command line, with this compiler for `c++`.
    Environment shell = buildEnvironment();
    shell["PKG_CONFIG_PATH"] = (prefix_ / "lib/pkgconfig").string();
    const std::string compile = "cd '" + source.string() + "' && " + CXX_COMPILER_LAUNCHER + " " + compiler.path +
                                " " + compiler.flags + command.substr(3);
    const ToolResult compiled = run("/bin/sh", {"-c", compile}, shell);
    ASSERT_EQ(compiled.status, 0) << compile << "\n" << compiled;

    for (const fs::path& executable : {build / "echo-frame", source / "echo-frame"}) {
      const ToolResult ran = PellixTesting::runTool(executable.string(), {}, brokerEnvironment(), runGuard);
      EXPECT_EQ(ran, (ToolResult{"received 123s [4] DE AD BE EF\n", "", 0})) << executable;
    }
  }
  stop(broker);
}

TEST_F(InstalledPackage, APickerProgramOfItsOwnListsTheBrokersBuses) {
  const fs::path build = root() / "picker-build";
  ASSERT_TRUE(buildAgainstThePackage(PICKER_PROGRAM_DIR, build, compilers[0]));

  std::optional<ToolProcess> broker;
  ASSERT_TRUE(serve(broker));
  const ToolResult ran = PellixTesting::runTool((build / "show-picker").string(), {}, brokerEnvironment(), runGuard);
  EXPECT_EQ(ran.status, 0) << ran;  // Qt's offscreen platform talks on standard error
  EXPECT_EQ(ran.out, "picker lists vcan0\n");
  stop(broker);
}

}  // namespace
