#pragma once
// This process's address space: how much it uses, and a limit on it for a test's scope.

#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace PellixTesting {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/// The sanitizers' runtimes reserve address space of their own: limits on it do not work there.
inline constexpr bool addressSpaceLimitsWork = false;
#else
inline constexpr bool addressSpaceLimitsWork = true;
#endif

/// The address space this process uses now (VmSize), in bytes.
inline std::size_t addressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

/// Lowers this process's address-space limit to what it uses now plus `headroom`; puts the old
/// limit back when destroyed.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::size_t headroom) {
    ::getrlimit(RLIMIT_AS, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = addressSpaceBytes() + headroom;
    applied_ = ::setrlimit(RLIMIT_AS, &lowered) == 0;
  }
  ~AddressSpaceLimit() { lift(); }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

  void lift() {
    if (applied_) ::setrlimit(RLIMIT_AS, &saved_);
    applied_ = false;
  }
  bool applied() const { return applied_; }

 private:
  rlimit saved_{};
  bool applied_ = false;
};

}  // namespace PellixTesting
