#pragma once
// Makes sure one application runs per user: the first instance holds an exclusive lock on a
// file beside the broker's socket (in the user's runtime directory) for as long as it runs.

#include <optional>
#include <string>

namespace PellixApp {

class SingleInstance {
 public:
  /// The lock file beside the socket at `socketPath`.
  static std::string lockPathFor(const std::string& socketPath);

  enum class Outcome { acquired, heldElsewhere, unavailable };
  /// Takes the lock. `heldElsewhere`: another instance runs. `unavailable`: the file cannot be
  /// opened (the folder is missing or not ours); the caller goes on without a lock.
  Outcome acquire(const std::string& lockPath);

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace PellixApp
