#pragma once

// Reading and writing a Pellix stream socket: reads that are not woken by the other direction's
// traffic, and writes that never wait.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace PellixProtocol {

/// Reads what the stream socket `fd` holds into `buffer` (at most `size` bytes), waiting for input
/// in poll(2) while there is none. Returns as read(2) does: the number of bytes, 0 at the end of the
/// stream, -1 with errno set on failure; an interrupted wait or read is resumed.
/// A thread blocked in read(2) on a Unix stream socket is also woken every time the peer takes in
/// what this end wrote; waiting for input alone spares a busy connection that wake-up.
/// `waitFirst`: the last read found the socket drained (it returned less than it asked for), so
/// the wait comes first, sparing a read that would most likely find nothing.
ssize_t readWhenReadable(int fd, std::uint8_t* buffer, std::size_t size, bool waitFirst = false);

/// Sends `bytes` to the stream socket `fd` without waiting and without SIGPIPE. Stops where the
/// socket is full or the send fails (an interrupted send is resumed). Returns the number of bytes
/// the socket took.
std::size_t sendWithoutWaiting(int fd, std::span<const std::uint8_t> bytes);

}  // namespace PellixProtocol
