#pragma once
// The user who installs in these tests is never root: this process's user when it is not root,
// else Debian's unprivileged user "nobody", keeping only the right to read any file (so that it
// can read the build wherever it lies) while every write is checked against its own rights.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/ToolProcess.h"

namespace PellixTesting {

inline constexpr uid_t unprivilegedID = 65534;

inline bool runningAsRoot() { return ::geteuid() == 0; }

/// The user whose files the installing steps write.
inline uid_t installingUser() { return runningAsRoot() ? unprivilegedID : ::geteuid(); }

/// The program and arguments that run `program args` as the installing user.
struct UserCommand {
  std::string program;
  std::vector<std::string> args;
};
inline UserCommand asInstallingUser(const std::string& program, const std::vector<std::string>& args) {
  if (!runningAsRoot()) return {program, args};
  const std::string id = std::to_string(unprivilegedID);
  UserCommand command{SETPRIV_PATH,
                      {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--inh-caps=+dac_read_search",
                       "--ambient-caps=+dac_read_search", "--", program}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

/// Runs `program args` to its end under its own name (tools such as cmake find their files
/// through it), killed after `guard`, which only guards against a hung build.
inline ToolResult run(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                      std::chrono::milliseconds guard = std::chrono::seconds(300)) {
  ToolProcess process(program, args, env, program);
  auto status = process.wait(guard);
  if (!status) {
    process.kill(SIGKILL);
    status = process.wait(std::chrono::seconds(10));
  }
  return {process.out(), process.err(), status.value_or(-1)};
}

/// `run` as the installing user.
inline ToolResult runAsUser(const std::string& program, const std::vector<std::string>& args,
                            const Environment& env = {}) {
  const auto command = asInstallingUser(program, args);
  return run(command.program, command.args, env);
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Every file (not folder) under `folder`, by its path; none when it is not there.
inline std::set<std::string> filesUnder(const std::filesystem::path& folder) {
  std::set<std::string> files;
  std::error_code absent;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, absent))
    if (!entry.is_directory()) files.insert(entry.path().string());
  return files;
}

/// A file of the user's build folder as it is now (its bytes, owner, mode and time, or its
/// absence), put back so when this goes: `cmake --install` rewrites the build folder's lists of
/// installed files, which stay the user's whatever the tests install.
class KeptFile {
 public:
  explicit KeptFile(std::filesystem::path path) : path_(std::move(path)) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    status_ = st;
    bytes_ = readFile(path_);
  }
  ~KeptFile() {
    std::error_code ignored;
    if (!status_) {
      std::filesystem::remove(path_, ignored);
      return;
    }
    std::filesystem::remove(path_, ignored);  // whoever owns it now, a fresh file of the same bytes
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes_;
    [[maybe_unused]] const int owned = ::chown(path_.c_str(), status_->st_uid, status_->st_gid);
    ::chmod(path_.c_str(), status_->st_mode & 07777);
    const timespec times[2] = {status_->st_atim, status_->st_mtim};
    ::utimensat(AT_FDCWD, path_.c_str(), times, 0);
  }
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

 private:
  std::filesystem::path path_;
  std::optional<struct stat> status_;
  std::string bytes_;
};

}  // namespace PellixTesting
