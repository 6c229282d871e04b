/*
 * Turns a desktop file name into a running program. launchApplication takes a copy of the
 * environment, either the one tests have set or one read from the process, and hands it to
 * findDesktopEntry, which walks the application directories in order and parses the first file
 * that passes its owner, mode and size checks. The argument list that splitExec makes from the
 * Exec line then goes to launch, which spawns it and leaves a detached thread waiting for the
 * child. The test environment is the state shared between threads here and has its own lock; the
 * lookup functions get their environment as a parameter.
 */
#include "PellixClient/AppLauncher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Concurrency/Immortal.h"

extern char** environ;

namespace PellixClient {
namespace {

// The environment tests set in place of the real one. A connection's detached connect thread may
// launch the application while the process exits, so it is never destroyed.
struct TestEnvironment {
  std::mutex lock;
  std::optional<LaunchEnvironment> environment;
};

TestEnvironment& testEnvironment() {
  static Concurrency::Immortal<TestEnvironment> state;
  return state.get();
}

bool isAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// Splits at colons and keeps empty parts: "/a::/b" gives "/a", "" and "/b", and an empty text
// gives one empty part. The caller drops the empty ones with its absolute-path test.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto colon = text.find(':', start);
    const auto end = colon == std::string::npos ? text.size() : colon;
    parts.push_back(text.substr(start, end - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts;
}

// Carriage return is in the set so that files with CRLF line ends parse too. A text of blanks
// alone gives an empty string.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

// The general escapes of a desktop-entry string value: \s \n \t \r \\ (others stay as they are,
// so the Exec quoting rules below still see them).
std::string unescapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[i + 1];
      switch (next) {
        case 's': out += ' '; ++i; continue;
        case 'n': out += '\n'; ++i; continue;
        case 't': out += '\t'; ++i; continue;
        case 'r': out += '\r'; ++i; continue;
        case '\\': out += '\\'; ++i; continue;
        // This leaves only the switch, so the backslash is copied below and the next character
        // gets its own turn. An escaped quote thus keeps both characters for splitExec to
        // interpret.
        default: break;
      }
    }
    out += value[i];
  }
  return out;
}

bool isFieldCodeLetter(char c) {
  switch (c) {
    case 'f': case 'F': case 'u': case 'U': case 'i': case 'c': case 'k':
    case 'd': case 'D': case 'n': case 'N': case 'v': case 'm':
      return true;
    default:
      return false;
  }
}

// Removes field codes from one argument; "%%" becomes "%". An argument that is a field code and
// nothing else disappears.
std::optional<std::string> stripFieldCodes(const std::string& arg) {
  // "%U" alone vanishes, while "--name=%c" becomes "--name=" and "100%%" becomes "100%". A percent
  // sign before an unlisted letter, or at the very end, is copied unchanged.
  if (arg.size() == 2 && arg[0] == '%' && isFieldCodeLetter(arg[1])) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] == '%' && i + 1 < arg.size()) {
      if (arg[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (isFieldCodeLetter(arg[i + 1])) {
        ++i;
        continue;
      }
    }
    out += arg[i];
  }
  return out;
}

// A child that ends stays a zombie until its parent waits for it. The blocking wait gets its own
// detached thread so that launch can return at once, and it is repeated when a signal interrupts
// it.
void reap(pid_t pid) {
  std::thread([pid] {
    pthread_setname_np(pthread_self(), "pellix.reaper");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

LaunchEnvironment LaunchEnvironment::current() {
  LaunchEnvironment environment;
  environment.variable = [](const std::string& name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
  };
  environment.uid = geteuid();
  // An installed program finds the entry installed with it wherever the prefix was.
  std::error_code ec;
  // Reading the link gives the real location of the running binary, whatever name it was started
  // by. With a relative part of "../share", for example, /opt/x/bin/app leads to /opt/x/share. If
  // the link can't be read, the configured folder below is the one left.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && program.is_absolute()) {
    environment.installedDataDirectories.push_back(
        (program.parent_path() / PELLIX_DATA_DIR_FROM_BINDIR).lexically_normal().string());
  }
  environment.installedDataDirectories.push_back(PELLIX_DATA_DIR);
  return environment;
}

std::vector<std::string> desktopEntryDirectories(const LaunchEnvironment& environment) {
  auto get = [&](const std::string& name) -> std::string {
    // Calling an empty std::function would throw, so an environment without a lookup function acts
    // as if no variable were set.
    if (!environment.variable) return {};
    return environment.variable(name).value_or("");
  };
  std::vector<std::string> dirs;
  std::string dataHome = get("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is treated like an unset one. Without an absolute HOME either, there
  // is no per-user directory and the search starts with the system ones.
  if (!isAbsolute(dataHome)) {
    const std::string home = get("HOME");
    dataHome = isAbsolute(home) ? home + "/.local/share" : std::string();
  }
  if (!dataHome.empty()) dirs.push_back(dataHome + "/applications");
  std::string dataDirs = get("XDG_DATA_DIRS");
  if (dataDirs.empty()) dataDirs = "/usr/local/share/:/usr/share/";
  std::vector<std::string> dataFolders = splitList(dataDirs);
  dataFolders.insert(dataFolders.end(), environment.installedDataDirectories.begin(),
                     environment.installedDataDirectories.end());
  for (auto& dir : dataFolders) {
    // Also drops the empty parts splitList returns. Trailing slashes go next, so "/usr/share/" and
    // "/usr/share" give the same directory and the duplicate test below can match them.
    if (!isAbsolute(dir)) continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string applications = dir + "/applications";
    // The earliest position of a duplicate is kept, because the order of this list is the search
    // priority.
    if (std::find(dirs.begin(), dirs.end(), applications) == dirs.end()) dirs.push_back(std::move(applications));
  }
  return dirs;
}

// Undoes the general string escapes first and the quoting second, so a literal backslash inside
// quotes takes four in the file: the first pass leaves two and the second leaves one. For example,
// "my app" in quotes followed by %U ends as the single argument my app.
std::optional<std::vector<std::string>> splitExec(std::string_view execValue) {
  const std::string exec = unescapeValue(execValue);
  std::vector<std::string> args;
  std::string current;
  bool inArg = false;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size() &&
          (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' || exec[i + 1] == '\\')) {
        current += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inArg) {
        args.push_back(current);
        current.clear();
        inArg = false;
      }
      continue;
    }
    // Tracked apart from the text in current, so that a pair of quotes with nothing between them
    // still counts as an argument, an empty one.
    inArg = true;
    if (c == '"') {
      quoted = true;
    } else {
      current += c;
    }
  }
  if (quoted) return std::nullopt;
  if (inArg) args.push_back(current);

  std::vector<std::string> result;
  // Field codes are removed after splitting, so dropping one can't join its neighbours or move an
  // argument boundary.
  for (const auto& arg : args) {
    if (auto kept = stripFieldCodes(arg)) result.push_back(std::move(*kept));
  }
  // The first argument is the program to run, so a list without one, or with an empty one, is
  // useless to launch.
  if (result.empty() || result.front().empty()) return std::nullopt;
  return result;
}

std::optional<std::vector<std::string>> parseDesktopEntry(std::string_view text) {
  bool inMainGroup = false;
  std::optional<std::string> exec;
  bool hidden = false;
  std::optional<std::string> type;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto newline = text.find('\n', pos);
    const auto end = newline == std::string_view::npos ? text.size() : newline;
    const std::string line = trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') {
      if (newline == std::string_view::npos) break;
      continue;
    }
    if (line.front() == '[') {
      // Any other group header switches this off again, so the Exec line of an action group is not
      // mistaken for the main one.
      inMainGroup = line == "[Desktop Entry]";
    } else if (inMainGroup) {
      // Only the first equals sign separates: "Exec=app --x=1" gives the value "app --x=1".
      const auto eq = line.find('=');
      if (eq != std::string::npos) {
        const std::string key = trimmed(std::string_view(line).substr(0, eq));
        const std::string value = trimmed(std::string_view(line).substr(eq + 1));
        // For Exec and Type the first occurrence wins, whereas for Hidden the last one does.
        if (key == "Exec" && !exec) exec = value;
        else if (key == "Hidden") hidden = value == "true";
        else if (key == "Type" && !type) type = value;
      }
    }
    if (newline == std::string_view::npos) break;
  }
  if (hidden || !exec) return std::nullopt;
  if (type && *type != "Application") return std::nullopt;
  return splitExec(*exec);
}

std::optional<DesktopEntry> findDesktopEntry(std::string_view desktopFileName, const LaunchEnvironment& environment) {
  for (const auto& dir : desktopEntryDirectories(environment)) {
    const std::string path = dir + "/" + std::string(desktopFileName);
    // O_NONBLOCK keeps the open from hanging on a FIFO with that name, and O_NOCTTY keeps a
    // terminal device from becoming the controlling terminal. Both can only be rejected after the
    // open, by the fstat below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // The checks run on the open descriptor, so they describe the very file that is read, even if
    // the path is replaced meanwhile. The mask 022 covers write access for group and others: mode
    // 0644 passes, 0664 does not.
    const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        (st.st_uid == environment.uid || st.st_uid == 0) && (st.st_mode & 022) == 0 &&
                        st.st_size <= 1024 * 1024;
    if (!usable) {
      ::close(fd);
      continue;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      // The file can grow after fstat reported its size, so the amount read is bounded here as
      // well.
      if (text.size() > 1024 * 1024) break;
    }
    ::close(fd);
    // The first readable entry decides: a hidden or broken one means "not installed", as a
    // user's own entry that hides a system one must.
    auto argv = parseDesktopEntry(text);
    if (!argv) return std::nullopt;
    return DesktopEntry{path, std::move(*argv)};
  }
  return std::nullopt;
}

bool launch(const DesktopEntry& entry) {
  if (entry.argv.empty()) return false;
  std::vector<char*> argv;
  // The pointers borrow the strings of entry, which must stay unchanged until posix_spawnp
  // returns. The list needs a null pointer at its end.
  for (const auto& arg : entry.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // A blocked-signal mask and ignored signals survive an exec. Without these resets the program
  // would start with whatever this process or the calling thread had set.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // Searches PATH when the program name has no slash. Errors come back as the return value, not
  // through errno.
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  reap(pid);
  return true;
}

AppLauncher::Result AppLauncher::launchApplication(std::string_view desktopFileName) {
  LaunchEnvironment environment;
  {
    auto& test = testEnvironment();
    std::lock_guard lock(test.lock);
    // Copied under the lock, so the file search and the spawn run without it and a test can
    // replace the environment meanwhile.
    environment = test.environment ? *test.environment : LaunchEnvironment::current();
  }
  if (environment.refuseRoot && environment.uid == 0) return Result::refused;
  const auto entry = findDesktopEntry(desktopFileName, environment);
  if (!entry) return Result::notInstalled;
  // An entry that was found but could not be started is reported like a missing one.
  return launch(*entry) ? Result::launched : Result::notInstalled;
}

void AppLauncher::setEnvironmentForTesting(std::optional<LaunchEnvironment> environment) {
  auto& test = testEnvironment();
  std::lock_guard lock(test.lock);
  test.environment = std::move(environment);
}

}  // namespace PellixClient
