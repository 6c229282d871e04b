#pragma once
// The socket file of the broker's listener: what may be replaced at its path, binding it private
// to the user, and removing only the file this server made.

#include <sys/types.h>

#include <optional>
#include <string>

namespace PellixBroker {

// The file a server bound, recognised by device and inode so that a later owner of the path
// (another broker that replaced it) is never unlinked.
struct ServerSocketIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const ServerSocketIdentity&) const = default;
};

// What is at a socket path before binding.
enum class ServerPathState {
  absent,         // nothing there
  staleSocket,    // a socket owned by this user on which nobody listens: may be replaced
  liveSocket,     // a socket on which something accepts connections
  foreignFile,    // anything else: another user's socket, a regular file, a link, a directory
};

// Looks at the path with lstat (links are not followed) and, for a socket of ours, tries to
// connect to it without blocking.
ServerPathState inspectSocketPath(const std::string& path);

// Makes the path free for binding: removes a stale socket of ours and nothing else. Returns 0,
// or the errno start() fails with: EADDRINUSE for a live socket, EEXIST for any other file.
int clearSocketPath(const std::string& path);

// Binds `fd` to `path` so that the file is created with mode 0600 (bound under umask 077, then
// set explicitly); returns the file's identity, or the errno of the failed step (the file is
// removed again when the mode could not be set).
struct ServerBindResult {
  int error = 0;
  ServerSocketIdentity identity;
};
ServerBindResult bindSocketFile(int fd, const std::string& path);

// Removes the path only when it still is the socket file `identity` names.
bool removeSocketFile(const std::string& path, const ServerSocketIdentity& identity);

}  // namespace PellixBroker
