#pragma once
// What a process that hosts the broker sets up first, before it starts any thread.

namespace PellixBroker {

/// Malloc arenas the process may have, at most. glibc gives each new thread that meets a busy
/// arena one of its own, up to eight per core, and each reserves 64 MiB of address space: with a
/// reader and a writer thread per client, that reservation, not the memory used, would decide how
/// many clients a limit on address space lets the broker serve.
inline constexpr int brokerMallocArenas = 4;

/// Raises the soft limit on open files (RLIMIT_NOFILE) to the hard limit, as servers do: each
/// client holds a socket, and the usual soft limit of 1,024 would cap the broker at about a
/// thousand clients. True when the soft limit now equals the hard limit. Never fails otherwise.
bool raiseOpenFileLimit() noexcept;

/// Bounds the malloc arenas (`brokerMallocArenas`), unless MALLOC_ARENA_MAX in the environment
/// chose otherwise, raises the limit on open files (`raiseOpenFileLimit`), and holds back the
/// memory reserve (`Concurrency::MemoryReserve`) that lets an allocation failure refuse new work
/// rather than end the process. Call first thing in main(). Never fails.
void setUpBrokerProcess() noexcept;

}  // namespace PellixBroker
