#pragma once

// Internal: storage for process-wide objects that are never destroyed, so that threads still
// running during static destruction at exit never see them gone.

#include <memory>
#include <utility>

namespace Concurrency::detail {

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

 private:
  union Storage {
    Storage() {}
    ~Storage() {}
    T value;
  } storage_;
};

}  // namespace Concurrency::detail
