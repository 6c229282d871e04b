#pragma once

// Storage for process-wide objects that are never destroyed. A detached or library thread may
// still be at work while the process exits (a program returns from `main` while a client
// connection or an offloaded call is describing an error); the exit handlers destroy every
// function-local and namespace-scope static, so whatever such a thread may reach lives here
// instead: made on first use, as a function-local static is, and left alive for good.
//
//   const std::set<int>& ids() {
//     static const Concurrency::Immortal<std::set<int>> ids(std::set<int>{1, 2});
//     return ids.get();
//   }
//
// What an immortal object owns stays reachable from static storage, so leak checkers do not
// count it as lost.

#include <memory>
#include <utility>

namespace Concurrency {

template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args) {
    std::construct_at(&storage_.value, std::forward<Args>(args)...);
  }
  ~Immortal() {}  // deliberately leaves the value alive

  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;

  T& get() noexcept { return storage_.value; }
  const T& get() const noexcept { return storage_.value; }

 private:
  union Storage {
    Storage() {}
    ~Storage() {}
    T value;
  } storage_;
};

}  // namespace Concurrency
