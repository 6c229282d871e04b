#include "Concurrency/MemoryReserve.h"

#include <sys/mman.h>

#include <atomic>
#include <new>
#include <thread>

namespace Concurrency::MemoryReserve {
namespace {

std::atomic<bool> installed{false};
std::atomic<std::size_t> reserveBytes{0};
std::atomic<void*> reserve{nullptr};
// Give-ups under way: every thread that tries to take the reserve counts itself here first, so a
// thread that finds the reserve gone can tell that another may still be giving it up.
std::atomic<std::uint32_t> givingUp{0};
// Counts give-ups once done; a thread that finds the reserve gone compares it with the count it
// last saw.
std::atomic<std::uint64_t> givenUp{0};
thread_local std::uint64_t givenUpSeenHere = 0;

void* mapReserve(std::size_t bytes) noexcept {
  // Writable and private, so that strict overcommit accounting charges it as well as the
  // address-space limit; untouched, so it costs no page.
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

// Called by operator new when it found no memory; operator new tries again when it returns.
void giveUpReserve() {
  givingUp.fetch_add(1);
  if (void* held = reserve.exchange(nullptr)) {
    ::munmap(held, reserveBytes.load(std::memory_order_relaxed));
    givenUpSeenHere = givenUp.fetch_add(1) + 1;
    givingUp.fetch_sub(1);
    return;
  }
  givingUp.fetch_sub(1);
  // Another thread that took the reserve first may still be unmapping it: once it is done, what it
  // freed may be there for this allocation too. (Brief: one unmapping; no allocation meanwhile.)
  while (givingUp.load() != 0) std::this_thread::yield();
  // Another thread gave it up since this one last tried: the allocation is tried once more.
  const std::uint64_t now = givenUp.load();
  if (now != givenUpSeenHere) {
    givenUpSeenHere = now;
    return;
  }
  throw std::bad_alloc();
}

}  // namespace

bool install(std::size_t bytes) noexcept {
  if (installed.exchange(true, std::memory_order_acq_rel)) return isHeld();
  reserveBytes.store(bytes, std::memory_order_relaxed);
  reserve.store(mapReserve(bytes), std::memory_order_release);
  std::set_new_handler(giveUpReserve);
  return isHeld();
}

bool isHeld() noexcept {
  return !installed.load(std::memory_order_acquire) || reserve.load(std::memory_order_acquire) != nullptr;
}

bool replenish() noexcept {
  if (isHeld()) return true;
  void* fresh = mapReserve(reserveBytes.load(std::memory_order_relaxed));
  if (fresh == nullptr) return false;
  void* none = nullptr;
  // Another thread may have taken it back meanwhile: one reserve is enough.
  if (!reserve.compare_exchange_strong(none, fresh, std::memory_order_acq_rel)) {
    ::munmap(fresh, reserveBytes.load(std::memory_order_relaxed));
  }
  return true;
}

std::uint64_t timesGivenUp() noexcept { return givenUp.load(std::memory_order_acquire); }

}  // namespace Concurrency::MemoryReserve
