#pragma once
// This process's threads as the kernel shows them: found by name, and how often each has slept.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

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

}  // namespace PellixTesting
