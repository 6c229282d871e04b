#pragma once

// Reading a Pellix stream socket without being woken by the other direction's traffic.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace PellixProtocol {

/// Reads what the stream socket `fd` holds into `buffer` (at most `size` bytes), waiting for input
/// in poll(2) while there is none. Returns as read(2) does: the number of bytes, 0 at the end of the
/// stream, -1 with errno set on failure; an interrupted wait or read is resumed.
/// A thread blocked in read(2) on a Unix stream socket is also woken every time the peer takes in
/// what this end wrote; waiting for input alone spares a busy connection that wake-up.
ssize_t readWhenReadable(int fd, std::uint8_t* buffer, std::size_t size);

}  // namespace PellixProtocol
