#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

namespace PellixCannelloni {

/// Whether an idle remote host answers: one TCP connection attempt, judged within 3 s.
struct HostProbe {
  struct Result {
    enum class Kind { down, inconclusive, up };
    Kind kind = Kind::inconclusive;
    std::string reason;  ///< `down` and `inconclusive`

    static Result down(std::string reason) { return {Kind::down, std::move(reason)}; }
    static Result inconclusive(std::string reason) { return {Kind::inconclusive, std::move(reason)}; }
    static Result up() { return {Kind::up, {}}; }

    friend bool operator==(const Result&, const Result&) = default;
  };

  static constexpr double timeout = 3.0;

  /// `up` when the host accepts or refuses the connection, `down(reason)` on another failure or
  /// when nothing answers within `timeout` (name resolution included), `inconclusive("Bad port
  /// <n>")` for a port outside 1...65535 (no connection is attempted). Runs on the awaiting
  /// coroutine's executor; never throws; the first answer wins.
  static asio::awaitable<Result> probe(std::string host, std::int64_t port);
  /// The same, blocking the calling thread (the work runs on the shared runtime).
  static Result probeBlocking(const std::string& host, std::int64_t port);
};

}  // namespace PellixCannelloni
