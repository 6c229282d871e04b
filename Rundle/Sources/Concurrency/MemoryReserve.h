#pragma once

// Memory held back for the steps that must not fail.

#include <cstddef>
#include <cstdint>

namespace Concurrency::MemoryReserve {

/// A process that must not end when memory runs out holds back a block of address space from the
/// start and gives it up the moment an allocation finds no memory; the allocation is then tried
/// again and succeeds. Some steps allocate where a failure cannot be reported: Asio queues a
/// strand's next turn from a destructor, resumes coroutines from completion handlers and hands
/// them between threads with small blocks of its own. With the reserve, an allocation failure
/// there is absorbed; new work (a client arriving) takes the reserve back first, or is refused
/// while it cannot.
///
/// `install` sets the process's new-handler, so it covers every `operator new` (Asio's handler
/// memory included: the project builds Asio to allocate through it). Without it every call here
/// answers as if the reserve were held.

/// What the broker's processes hold back: room for the allocator to extend its heap a few times
/// (glibc maps at least 1 MiB when a heap cannot grow in place) and for the small blocks of the
/// steps above meanwhile. The pages are never touched: only address space and commit are held.
inline constexpr std::size_t defaultBytes = std::size_t{8} << 20;

/// Takes `bytes` of address space and installs the new-handler that gives them up. Call once,
/// before the process starts its threads. False when the block could not be had now (the
/// handler is installed anyway, and `replenish` takes the block later).
bool install(std::size_t bytes = defaultBytes) noexcept;

/// True while the reserve is held, or when none was installed.
bool isHeld() noexcept;

/// Takes the reserve back if it was given up: true when it is held afterwards. An atomic load
/// when it is held; otherwise one mapping, never an allocation.
bool replenish() noexcept;

/// How often an allocation that found no memory made the process give its reserve up.
std::uint64_t timesGivenUp() noexcept;

}  // namespace Concurrency::MemoryReserve
