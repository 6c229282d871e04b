#pragma once
// The transmitters one subscriber heard from most recently: the client library keeps their
// names, the broker keeps which of them it introduced; both count alike (see PellixConstants).

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

namespace PellixProtocol {

/// The transmitters heard from most recently, newest first, at most `limit` of them: a
/// transmitter's introduction, or a frame that carries its identifier, counts as hearing from it.
/// `Entry` is a value with a 32-bit `id`, the transmitter identifier. Not thread-safe.
template <class Entry>
class RecentTransmitters {
 public:
  explicit RecentTransmitters(std::size_t limit) : limit_(limit) {}

  /// Heard from `id` again: its entry, now the newest; nullptr when it is not kept. One lookup,
  /// and a move to the front unless it is there already.
  Entry* heardFrom(std::uint32_t id) {
    const auto it = byID_.find(id);
    if (it == byID_.end()) return nullptr;
    if (it->second != newestFirst_.begin()) newestFirst_.splice(newestFirst_.begin(), newestFirst_, it->second);
    return &*it->second;
  }

  /// An introduction: `entry` becomes the newest, in place of the entry with its identifier if
  /// there is one. When that makes more than `limit`, the oldest leaves. Running out of memory
  /// changes nothing.
  void introduced(Entry entry) {
    if (Entry* known = heardFrom(entry.id)) {
      *known = std::move(entry);
      return;
    }
    Entries made{std::move(entry)};  // made aside first
    byID_.emplace(made.front().id, made.begin());
    newestFirst_.splice(newestFirst_.begin(), made);
    if (newestFirst_.size() > limit_) {
      byID_.erase(newestFirst_.back().id);
      newestFirst_.pop_back();
    }
  }

  /// The entry of `id`, where it stands; nullptr when it is not kept.
  Entry* find(std::uint32_t id) {
    const auto it = byID_.find(id);
    return it == byID_.end() ? nullptr : &*it->second;
  }
  const Entry* find(std::uint32_t id) const {
    const auto it = byID_.find(id);
    return it == byID_.end() ? nullptr : &*it->second;
  }

 private:
  using Entries = std::list<Entry>;

  const std::size_t limit_;
  Entries newestFirst_;
  std::unordered_map<std::uint32_t, typename Entries::iterator> byID_;
};

}  // namespace PellixProtocol
