#pragma once
// Which buses a picker shows as chosen. The selection itself lives in the client application;
// a BusSelection reaches it through a binding (a getter and a setter).

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <variant>

namespace PellixUI {

/// Read and write access to a value the client application owns.
template <class T>
struct BusBinding {
  std::function<T()> get;
  std::function<void(T)> set;

  /// A binding to a variable that outlives every picker using it.
  static BusBinding to(T& variable) {
    return {[&variable] { return variable; }, [&variable](T value) { variable = std::move(value); }};
  }
};

class BusSelection {
 public:
  using Handle = std::uint64_t;

  /// At most one bus; picking the chosen bus again clears the choice only when
  /// `allowsDeselection` is true.
  static BusSelection single(BusBinding<std::optional<Handle>> binding, bool allowsDeselection);
  /// Any set of buses; picking toggles.
  static BusSelection multiple(BusBinding<std::set<Handle>> binding);

  bool isSelected(Handle handle) const;
  void pick(Handle handle) const;

 private:
  struct Single {
    BusBinding<std::optional<Handle>> binding;
    bool allowsDeselection = false;
  };
  struct Multiple {
    BusBinding<std::set<Handle>> binding;
  };
  explicit BusSelection(std::variant<Single, Multiple> storage) : storage_(std::move(storage)) {}

  std::variant<Single, Multiple> storage_;
};

}  // namespace PellixUI
