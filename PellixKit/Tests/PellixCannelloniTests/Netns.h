#pragma once

// A network namespace made (and deleted) by a test, for routes and links that must not touch
// the machine's own network.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace CannelloniTests {

class Netns {
 public:
  Netns() : name_("pxcnl-" + std::to_string(::getpid())) {
    ok_ = ::geteuid() == 0 && run("ip netns add " + name_);
  }
  ~Netns() { remove(); }
  /// Deletes the namespace now (for a process that ends without running destructors).
  void remove() {
    if (ok_) run("ip netns del " + name_);
    ok_ = false;
  }
  /// Moves the calling thread into the namespace; threads it starts later are inside too.
  bool enter() const {
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return entered;
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  /// False when namespaces cannot be made here (not root, no iproute2): the test skips.
  bool ok() const { return ok_; }
  /// Why a test that needs a namespace skips.
  static std::string whyNot() {
    return ::geteuid() == 0 ? "network namespaces cannot be made here (ip netns add failed)"
                            : "making a network namespace (ip netns add) needs root";
  }
  const std::string& name() const { return name_; }

  /// Runs `ip -n <name> <arguments>` (fixed test text only).
  bool ip(const std::string& arguments) const { return run("ip -n " + name_ + " " + arguments); }

  /// Runs `body` on a thread that has entered the namespace; sockets it opens live there.
  void inside(const std::function<void()>& body) const {
    std::thread thread([&] {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      body();
    });
    thread.join();
  }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  std::string name_;
  bool ok_ = false;
};

}  // namespace CannelloniTests
