#pragma once
// The values broker and clients must agree on, and where the broker's socket lives.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "PellixProtocol/DownloadURL.h"
#include "PellixProtocol/ProtocolVersion.h"

namespace PellixProtocol {

// What the socket-path rule reads from the process; injectable for tests.
struct SocketEnvironment {
  // Looks an environment variable up; absent when it is not set.
  std::function<std::optional<std::string>(const std::string& name)> variable;
  // The user whose private directory is used (the effective uid).
  uid_t uid = 0;
  // The folder that holds the private per-user directory of the last rule.
  std::string temporaryRoot = "/tmp";

  // The process's own environment and effective uid.
  static SocketEnvironment current();
};

// Where the socket lives, and the private directory that holds it when the path comes from the
// last rule. That directory is created 0700 by the server (createPrivateDirectory) and checked
// by every side (checkPrivateDirectory) before the socket is bound or connected to.
struct SocketLocation {
  std::string path;
  std::optional<std::string> privateDirectory;
  bool operator==(const SocketLocation&) const = default;
};

struct PellixConstants {
  static constexpr ProtocolVersion protocolVersion{2, 8};
  // Lowest broker version that honours a client's request to receive its own sends back.
  static constexpr ProtocolVersion ownSendEchoVersion{2, 2};
  // Lowest broker version that reports a bus's bit rate and bit timing with its mode.
  static constexpr ProtocolVersion busBitrateVersion{2, 6};
  // Lowest peer version that is sent transmitter identities and transmitter messages.
  static constexpr ProtocolVersion transmitterVersion{2, 7};
  // How many transmitters a client remembers: the ones it heard from most recently, by their
  // introduction or by a frame that carries their identifier (RecentTransmitters).
  static constexpr std::size_t clientTransmitterLimit = 4096;
  // How many of the transmitters a subscriber heard from most recently the broker counts as
  // introduced to it; a frame from any other is introduced again first. The client hears exactly
  // what the broker queued for it, in that order (the broker never drops a queued message: it
  // disconnects a client that falls too far behind), and counts each message as it reads it,
  // before its own bounded event buffer may drop it. So the transmitters the broker counts are
  // among those the client still names as long as this bound is not above the client's. Half
  // leaves a margin against a client that counts a little differently.
  static constexpr std::size_t brokerTransmitterLimit = clientTransmitterLimit / 2;
  static_assert(brokerTransmitterLimit > 0 && brokerTransmitterLimit < clientTransmitterLimit);

  static constexpr std::int64_t defaultBitsPerSecond = 500000;

  static constexpr std::string_view socketFilename = "pellix.sock";
  static constexpr std::string_view socketPathEnvVar = "PELLIX_SOCKET";
  static constexpr std::string_view runtimeDirEnvVar = "XDG_RUNTIME_DIR";
  // The private directory of the last rule is temporaryRoot + "/" + prefix + uid.
  static constexpr std::string_view privateDirectoryPrefix = "com.larkmoor.pellix-";
  // A socket path may hold at most this many bytes (the address field keeps one for its zero).
  static constexpr std::size_t maxSocketPathLength = 103;

  static constexpr std::string_view appGroupID = "Q3XK7TMZ2W.group.com.larkmoor.pellix";
  static constexpr std::string_view pellixBundleID = "com.larkmoor.Pellix";
  static constexpr std::string_view pellixDownloadURL = PELLIX_DOWNLOAD_URL;

  // The socket path, first match wins:
  // 1. PELLIX_SOCKET when it is set and not empty, unchanged;
  // 2. $XDG_RUNTIME_DIR/pellix.sock when XDG_RUNTIME_DIR names an existing directory by an
  //    absolute path;
  // 3. <temporaryRoot>/com.larkmoor.pellix-<uid>/pellix.sock (privateDirectory set).
  // Creates nothing on disk and never fails.
  static SocketLocation socketLocation(const SocketEnvironment& environment);
  static SocketLocation socketLocation() { return socketLocation(SocketEnvironment::current()); }
  static std::string socketPath() { return socketLocation().path; }
};

// Checks, with lstat, that `directory` is a directory (not a symbolic link), owned by `uid`,
// with no group or other permission bits. Returns an empty error code when it is, else:
// ENOENT missing, ELOOP a symbolic link, ENOTDIR not a directory, EPERM owned by someone else,
// EACCES group/other bits set, or the errno of a failed lstat.
std::error_code checkPrivateDirectory(const std::string& directory, uid_t uid);

// Creates `directory` with mode 0700 when it does not exist yet (an existing one is kept), then
// checks it as checkPrivateDirectory does. Never changes an existing directory's mode or owner.
std::error_code createPrivateDirectory(const std::string& directory, uid_t uid);

}  // namespace PellixProtocol
