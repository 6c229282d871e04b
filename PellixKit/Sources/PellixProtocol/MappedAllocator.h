#pragma once
// An allocator that maps large blocks from the system on their own.

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>

namespace PellixProtocol {

/// Blocks of `mapFrom` bytes or more are mapped on their own and unmapped when freed, so that
/// their memory goes back to the system at once; smaller ones come from the usual allocator. (The
/// usual allocator keeps what is freed, and after a few large blocks takes large blocks from its
/// pools too: a buffer that grew to a large frame and was freed would stay resident.)
template <class T>
struct MappedAllocator {
  using value_type = T;
  static constexpr std::size_t mapFrom = 256u * 1024u;

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (bytes < mapFrom) return std::allocator<T>().allocate(count);
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < mapFrom) {
      std::allocator<T>().deallocate(block, count);
    } else {
      ::munmap(block, bytes);
    }
  }

  template <class U>
  friend bool operator==(const MappedAllocator&, const MappedAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace PellixProtocol
