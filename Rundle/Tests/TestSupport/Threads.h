#pragma once
// This process's threads as the kernel shows them: found by name, how often each has slept, and
// what each waits in.

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace PellixTesting {

/// Kernel ids of this process's threads called `name`.
inline std::set<std::string> threadsNamed(const std::string& name) {
  std::set<std::string> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string found;
    std::getline(comm, found);
    if (found == name) threads.insert(entry.path().filename().string());
  }
  return threads;
}

/// How often the thread has gone to sleep (its voluntary context switches); -1 once it is gone.
inline long voluntarySwitches(const std::string& thread) {
  std::ifstream status("/proc/self/task/" + thread + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

/// The calling thread's kernel id, as named under /proc/self/task.
inline std::string currentThread() { return std::to_string(::syscall(SYS_gettid)); }

/// The system call `thread` is blocked in right now: its number, then its six arguments. Nullopt
/// while it runs (or is gone). A thread that has just run up to a wait is seen in it once it has
/// really started waiting, with no guess at how long that takes.
inline std::optional<std::vector<unsigned long long>> blockedSystemCall(const std::string& thread) {
  std::ifstream file("/proc/self/task/" + thread + "/syscall");
  long long number = -1;
  if (!(file >> number) || number < 0) return std::nullopt;
  std::vector<unsigned long long> call{static_cast<unsigned long long>(number)};
  std::string argument;
  for (int i = 0; i < 6 && file >> argument; ++i) call.push_back(std::stoull(argument, nullptr, 16));
  if (call.size() != 7) return std::nullopt;
  return call;
}

/// True while `thread` is blocked in system call `number`.
inline bool blockedIn(const std::string& thread, long number) {
  const auto call = blockedSystemCall(thread);
  return call && (*call)[0] == static_cast<unsigned long long>(number);
}

}  // namespace PellixTesting
