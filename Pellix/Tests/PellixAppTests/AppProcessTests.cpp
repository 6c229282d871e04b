// The application as a separate process: started offscreen with its own socket and folders, seen
// by pellixctl, quitting on SIGTERM without a question; and started by the client library through
// the installed desktop entry.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "CANCore/CANError.h"
#include "PellixClient/AppLauncher.h"
#include "PellixClient/PellixControl.h"
#include "TestSupport/Polling.h"
#include "TestSupport/ToolProcess.h"

// Qt last: its keyword macros would rewrite the client library's headers.
#include <QTemporaryDir>

namespace {

using namespace std::chrono_literals;
using PellixTesting::ToolProcess;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

/// Polls until `condition` holds; false after a generous deadline (a hang, not a timing).
bool eventually(const std::function<bool()>& condition) {
  return PellixTesting::eventually(condition, std::chrono::seconds(60));
}

class AppProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    root_ = dir_.path().toStdString();
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "runtime");
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  }

  PellixTesting::Environment environment() const {
    return {{"PELLIX_SOCKET", socket()},
            {"XDG_CONFIG_HOME", root_ / "config"},
            {"XDG_DATA_HOME", root_ / "data"},
            {"XDG_RUNTIME_DIR", root_ / "runtime"},
            {"HOME", root_},
            {"QT_QPA_PLATFORM", "offscreen"}};
  }
  std::string socket() const { return root_ / "pellix.sock"; }

  /// Waits until the application's broker answers on the socket: the socket file appears a moment
  /// before the server listens on it. False when the application ended first.
  bool serving(ToolProcess& app) const {
    return eventually([&] {
      if (app.exited()) return true;
      PellixClient::PellixControl control(socket(), false);
      try {
        control.connect();
      } catch (const CANCore::CANException&) {
        return false;
      }
      return true;
    }) && !app.exited();
  }

  /// Runs pellixctl to its end and gives its standard output.
  std::string pellixctl(const std::vector<std::string>& args) const {
    ToolProcess tool(PELLIXCTL_PATH, args, environment());
    EXPECT_EQ(tool.wait(60s), 0) << tool.err();
    return tool.out();
  }

  QTemporaryDir dir_;
  std::filesystem::path root_;
};

TEST_F(AppProcess, ServesPellixctlShowsItsBusesAndQuitsOnSigtermWithClientsAttached) {
  const auto outline = root_ / "menu.txt";
  ToolProcess app(PELLIX_APP_PATH, {"--menu-outline=" + outline.string()}, environment(), "Pellix");
  ASSERT_TRUE(serving(app)) << app.err();

  EXPECT_NE(pellixctl({"list"}).find("vcan0"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return readFile(outline).find("\nvcan0|") != std::string::npos; }))
      << readFile(outline);

  pellixctl({"vbus", "add", "bench"});
  EXPECT_TRUE(eventually([&] { return readFile(outline).find("\nbench|") != std::string::npos; }))
      << readFile(outline);

  // A client on the bus: a user's quit would ask, the system's does not.
  ToolProcess dump(PELLIXCTL_PATH, {"dump", "vcan0"}, environment());
  ASSERT_TRUE(eventually([&] { return readFile(outline).find("Pellix — 1 clients") != std::string::npos; }))
      << readFile(outline) << dump.err();

  app.kill(SIGTERM);
  EXPECT_EQ(app.wait(60s), 0) << app.err();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  dump.kill(SIGTERM);
  dump.wait(60s);
}

TEST_F(AppProcess, QuitsOnSigtermUnderLoadWithoutEndingByASignal) {
  // The broker's threads are still busy with clients when the application leaves main: it must
  // leave without a crash, however the quit meets them.
  ToolProcess app(PELLIX_APP_PATH, {}, environment(), "Pellix");
  ASSERT_TRUE(serving(app)) << app.err();
  {
    PellixClient::PellixControl control(socket(), false);
    control.connect();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(control.addVirtualBus("")) << i;
  }

  // Four clients list the buses over and over until their connections end.
  constexpr int kClients = 4;
  std::atomic<int> lists{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([this, &lists] {
      PellixClient::PellixControl control(socket(), false);
      try {
        control.connect();
      } catch (const CANCore::CANException&) {
        return;
      }
      while (control.listBusStatusOutcome()) lists.fetch_add(1);
    });
  // Every client has had a few answers: all four are attached and busy.
  const bool busy = eventually([&] { return lists.load() >= 4 * kClients; });

  app.kill(SIGTERM);
  const auto status = app.wait(60s);
  if (!status) app.kill(SIGKILL);  // a hang: the clients' connections end all the same
  for (auto& client : clients) client.join();
  EXPECT_TRUE(busy);
  ASSERT_TRUE(status.has_value());
  EXPECT_LT(*status, 128) << "ended by signal " << (*status - 128) << "\n" << app.err();
  EXPECT_EQ(*status, 0) << app.err();
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(AppProcess, ASecondInstanceLeavesTheFirstServing) {
  ToolProcess first(PELLIX_APP_PATH, {}, environment(), "Pellix");
  ASSERT_TRUE(serving(first)) << first.err();
  ToolProcess second(PELLIX_APP_PATH, {}, environment(), "Pellix");
  EXPECT_EQ(second.wait(60s), 0);
  EXPECT_NE(pellixctl({"vbus", "ls"}).find("vcan0"), std::string::npos);
  first.kill(SIGTERM);
  EXPECT_EQ(first.wait(60s), 0) << first.err();
}

/// The process ids whose program is `program`.
std::vector<pid_t> processesRunning(const std::filesystem::path& program) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code readError;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", readError);
    if (!readError && exe == program) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

/// Sets environment variables for this test and puts the old values back afterwards.
class ScopedEnvironment {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AppProcess, TheClientLibraryStartsTheInstalledApplication) {
  // Install into a prefix with a blank in its path, as a user's home might have.
  const auto prefix = root_ / "pre fix";
  ToolProcess install(CMAKE_COMMAND_PATH, {"--install", PELLIX_BUILD_DIR, "--prefix", prefix.string(), "--component", "PellixApp"},
                      {}, "cmake");
  ASSERT_EQ(install.wait(120s), 0) << install.out() << install.err();
  const auto entry = prefix / "share/applications/com.larkmoor.Pellix.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  const auto program = prefix / "bin/Pellix";
  EXPECT_NE(readFile(entry).find("Exec=\"" + program.string() + "\"\n"), std::string::npos) << readFile(entry);

  PellixClient::LaunchEnvironment launch;
  const std::string data = (prefix / "share").string();
  const std::string empty = (root_ / "data").string();
  launch.variable = [data, empty](const std::string& name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data;
    if (name == "XDG_DATA_DIRS") return empty;
    return std::nullopt;
  };
  launch.uid = ::geteuid();
  launch.refuseRoot = false;  // the tests may run as root; real callers never launch then
  PellixClient::AppLauncher::setEnvironmentForTesting(launch);

  {
    // What the launched application inherits.
    ScopedEnvironment variables;
    for (const auto& [name, value] : environment()) variables.set(name, value);
    PellixClient::PellixControl control(socket(), true);
    EXPECT_NO_THROW(control.connect());
    EXPECT_EQ(control.listVirtualBuses(), std::vector<std::string>{"vcan0"});
    control.close();
  }
  PellixClient::AppLauncher::setEnvironmentForTesting(std::nullopt);

  const auto running = processesRunning(program);
  EXPECT_EQ(running.size(), 1u);
  for (const pid_t pid : running) ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return processesRunning(program).empty(); }));
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

}  // namespace
