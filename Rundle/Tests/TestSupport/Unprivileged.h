#pragma once
// Runs a piece of a test as a user who is not root, so that a run as root also sees what only an
// ordinary user meets (root passes permission checks and TIOCEXCL): in a forked child that, when
// this process is root, becomes Debian's unprivileged user "nobody" first.

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace PellixTesting {

inline constexpr uid_t nobodyID = 65534;

/// Runs `body` in a child process as a user who is not root and gives back what it returned: an
/// empty text for success, else what went wrong. The child leaves with `_exit`, so `body` must
/// not own anything that needs its destructor to clean up outside the process (temporary
/// folders: make them in the parent).
inline std::string failureAsUnprivilegedUser(const std::function<std::string()>& body) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    return "fork failed";
  }
  if (child == 0) {
    ::close(pipeEnds[0]);
    std::string failure;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(nobodyID, nobodyID, nobodyID) != 0 ||
                             ::setresuid(nobodyID, nobodyID, nobodyID) != 0)) {
      failure = "could not become the unprivileged user";
    } else {
      try {
        failure = body();
      } catch (const std::exception& e) {
        failure = std::string("threw: ") + e.what();
      } catch (...) {
        failure = "threw";
      }
    }
    std::size_t done = 0;
    while (done < failure.size()) {
      const ssize_t n = ::write(pipeEnds[1], failure.data() + done, failure.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::string failure;
  char buffer[256];
  while (true) {
    const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    failure.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failure += " (the child did not end normally)";
  return failure;
}

}  // namespace PellixTesting
