#pragma once
// Runs one of the project's programs (pellixctl, the application) as a subprocess with a
// controlled environment and captures its standard output, standard error and exit status byte
// for byte.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/Polling.h"

extern char** environ;

namespace PellixTesting {

using Environment = std::map<std::string, std::string>;

/// The variables every run gets: the sanitizer settings of this process, PATH and a C.UTF-8
/// locale; `extra` adds to or replaces them.
inline std::vector<std::string> toolEnvironment(const Environment& extra) {
  Environment env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (name == "PATH" || name.find("SAN_OPTIONS") != std::string::npos) env[name] = entry.substr(eq + 1);
  }
  env["LC_ALL"] = "C.UTF-8";
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> list;
  for (const auto& [k, v] : env) list.push_back(k + "=" + v);
  return list;
}

/// Starts `program` with `argv` and `env`, its standard input, output and error on `stdio`, in a
/// process group of its own (a terminal's Ctrl-C reaches the test, which ends it). It is tied to
/// this process: the kernel kills it when this process ends, however it ends (Ctrl-C, a runner's
/// SIGTERM, SIGKILL), since a process ended by a signal runs no destructor. The tie is to the
/// thread that starts it, as Linux keeps it: start programs from a thread that outlives them, as
/// a test's own thread does. Gives the process ID, or -1 with errno telling why the program could
/// not be started (a descriptor in `stdio` that is not open, say) or run.
inline pid_t spawnTiedToThisProcess(const std::string& program, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, std::array<int, 3> stdio) {
  // Everything the child needs is made before the fork: after it, in a process with threads, the
  // child may only make system calls.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The child reports why it failed, before or at the exec, through this pipe, which a successful
  // exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    const auto fail = [&report](int error) {
      [[maybe_unused]] const auto written = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    };
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // This process may have ended before the tie was made; nobody reads the report then.
    if (::getppid() != parent) fail(ESRCH);
    // Moved above the standard three first, in case one of them is among them.
    for (int& fd : stdio)
      if ((fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) fail(errno);
    for (int fd = 0; fd < 3; ++fd)
      if (::dup2(stdio[fd], fd) < 0) fail(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), args.data(), envp.data());
    fail(errno);
  }
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return -1;
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    ::waitpid(child, nullptr, 0);
    errno = error;
    return -1;
  }
  return child;
}

/// One running process with its output collected by a thread.
class ToolProcess {
 public:
  /// How standard output reaches the test: a pipe, or a packet socket on which every write of
  /// the tool arrives as one packet of its own (see outWrites()).
  enum class Stdout { pipe, packets };

  ToolProcess(const std::string& program, const std::vector<std::string>& args, const Environment& extra,
              const std::string& argv0 = "pellixctl", Stdout stdoutKind = Stdout::pipe) {
    int out[2], err[2];
    if (stdoutKind == Stdout::packets)
      ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out);
    else
      ::pipe2(out, O_CLOEXEC);
    ::pipe2(err, O_CLOEXEC);
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = spawnTiedToThisProcess(program, argv, toolEnvironment(extra), {in, out[1], err[1]});
    if (pid_ < 0) {
      // As a shell tells a program it cannot run.
      err_ = "cannot run " + program + ": " + std::strerror(errno) + "\n";
      reaped_ = true;
      status_ = 127;
    }
    ::close(in);
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
  }

  ~ToolProcess() {
    // The whole group: what a shell started goes with it.
    if (pid_ > 0 && !exited()) ::kill(-pid_, SIGKILL);
    wait(std::chrono::seconds(60));
    if (reader_.joinable()) reader_.join();
  }

  void kill(int signal) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
  }

  /// Waits until the process has ended and its output is collected; the exit status (128 +
  /// signal number for a signal), or nothing at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!PellixTesting::eventually([&] { return exited(); }, timeout)) return std::nullopt;
    std::unique_lock lock(lock_);
    changed_.wait_until(lock, deadline, [&] { return outputClosed_; });
    return status_;
  }

  /// Whether the process has ended, reaping it when it has.
  bool exited() {
    if (reaped_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (r < 0) {
      reaped_ = true;
      status_ = -1;
    }
    return reaped_;
  }

  std::string out() const {
    std::lock_guard lock(lock_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(lock_);
    return err_;
  }
  /// Standard output as read, one entry per read: with Stdout::packets one entry per write.
  std::vector<std::string> outWrites() const {
    std::lock_guard lock(lock_);
    return outReads_;
  }
  /// Waits until standard output (or error) contains `text`.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos || outputClosed_; }) &&
           out_.find(text) != std::string::npos;
  }
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos || outputClosed_; }) &&
           err_.find(text) != std::string::npos;
  }
  pid_t pid() const { return pid_; }

 private:
  void collect(int outFD, int errFD) {
    pollfd fds[2] = {{outFD, POLLIN, 0}, {errFD, POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        {
          std::lock_guard lock(lock_);
          (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
          if (i == 0) outReads_.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        changed_.notify_all();
      }
    }
    {
      std::lock_guard lock(lock_);
      outputClosed_ = true;
    }
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::string out_, err_;
  std::vector<std::string> outReads_;
  bool outputClosed_ = false;
};

struct ToolResult {
  std::string out;
  std::string err;
  int status = -1;
  bool operator==(const ToolResult&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ToolResult& r) {
  return os << "{status " << r.status << ", out \"" << r.out << "\", err \"" << r.err << "\"}";
}

/// Runs to completion (killed after `timeout`, which only guards against hangs).
inline ToolResult runTool(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  ToolProcess process(program, args, env);
  auto status = process.wait(timeout);
  if (!status) {
    process.kill(SIGKILL);
    status = process.wait(std::chrono::seconds(10));
  }
  return {process.out(), process.err(), status.value_or(-1)};
}

}  // namespace PellixTesting
