/*
 * Replaces the program's global operator new and delete so that a test can make one chosen
 * allocation fail. The forms of new lead to allocate, which first asks mayAllocate; there the
 * allocation is numbered and refused if it is the armed target. The state is shared by the whole
 * process, so arming again replaces the earlier target. Read failed() before disarming, since that
 * clears it too.
 */
#include "FailingAllocation.h"

#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace FailingAllocation {
namespace {

// 0 means disarmed: mayAllocate then returns before it counts anything.
std::atomic<std::uint64_t> target{0};
std::atomic<std::uint64_t> count{0};
std::atomic<bool> reached{false};
std::atomic<const char*> threadPrefix{nullptr};

bool onCountedThread() noexcept {
  const char* prefix = threadPrefix.load(std::memory_order_relaxed);
  if (prefix == nullptr) return true;
  // Linux thread names take at most 16 bytes with their terminator.
  char name[16] = {};
  // A thread whose name cannot be read is left out: its allocations go ahead uncounted.
  if (::prctl(PR_GET_NAME, name) != 0) return false;
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// False when this allocation is the one chosen to fail.
bool mayAllocate() noexcept {
  if (target.load(std::memory_order_relaxed) == 0) return true;
  if (!onCountedThread()) return true;
  const std::uint64_t number = count.fetch_add(1, std::memory_order_relaxed) + 1;
  // Equality makes the failure happen once: with a target of 3, allocations 1 and 2 pass, 3 fails
  // and 4 passes again.
  if (number != target.load(std::memory_order_relaxed)) return true;
  reached.store(true, std::memory_order_relaxed);
  return false;
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (!mayAllocate()) return nullptr;
  // malloc(0) may return null, which would be taken for memory having run out.
  if (size == 0) size = 1;
  // The forms of new without an alignment pass 0 and so end here.
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* block = nullptr;
  return ::posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

// As the library's operator new: when no memory is found, the new-handler is called (it may free
// some) and the allocation tried again; without a handler it fails.
void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* block = allocate(size, alignment)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    // The retry is numbered as a new allocation, so with a handler installed the request can
    // succeed as number n + 1.
    handler();
  }
}

// Takes the throwing path so that the new-handler has its turn here too; a bad_alloc from either
// becomes null.
void* allocateOrNull(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocateOrThrow(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void failNth(std::uint64_t n) noexcept { failNthOnThreads(n, nullptr); }

void failNthOnThreads(std::uint64_t n, const char* prefix) noexcept {
  threadPrefix.store(prefix, std::memory_order_relaxed);
  count.store(0, std::memory_order_relaxed);
  reached.store(false, std::memory_order_relaxed);
  // Set after the resets, because a nonzero target is what starts the counting.
  target.store(n, std::memory_order_seq_cst);
}

std::uint64_t countSinceArmed() noexcept { return count.load(); }

bool failed() noexcept { return reached.load(); }

}  // namespace FailingAllocation

using FailingAllocation::allocateOrNull;
using FailingAllocation::allocateOrThrow;

void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, static_cast<std::size_t>(alignment));
}
// Blocks come from malloc or posix_memalign and free takes both, so no form of delete needs the
// size or alignment.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
