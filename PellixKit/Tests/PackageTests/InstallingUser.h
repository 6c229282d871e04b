#pragma once
// The user who installs in these tests is never root: this process's user when it is not root,
// else Debian's unprivileged user "nobody", keeping only the right to read any file (so that it
// can read the build wherever it lies) while every write is checked against its own rights.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace PellixTesting
