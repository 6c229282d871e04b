/*
 * Names threads through pthread and runs a callable on a thread whose stack size the caller picks.
 * The constructor passes a heap-held callable to `runBody`, which destroys it on the new thread.
 * `started_` tells whether `handle_` still has to be joined or detached: joining, detaching and
 * moving out clear it, and both the destructor and move assignment rely on it through `letGo`.
 */
#include "Concurrency/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace Concurrency {

void setThreadName(std::string_view name) {
  std::array<char, 16> buffer{};
  // The last byte stays zero, so a 20-byte name becomes 15 bytes plus the terminator.
  const auto length = std::min<std::size_t>(name.size(), buffer.size() - 1);
  std::memcpy(buffer.data(), name.data(), length);
  (void)pthread_setname_np(pthread_self(), buffer.data());
}

std::string threadName() {
  std::array<char, 64> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) return {};
  return buffer.data();
}

namespace {

void* runBody(void* argument) noexcept {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

}  // namespace

SizedThread::SizedThread(std::size_t stackBytes, std::function<void()> body) {
  // On the heap because the new thread may use it after this constructor returns; freed here if
  // anything below throws.
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) throw std::system_error(error, std::generic_category());
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const std::size_t page = pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096u;
  stackBytes = std::max<std::size_t>(stackBytes, PTHREAD_STACK_MIN);
  // Rounds up to whole pages, as some systems refuse other sizes: with 4096-byte pages, 20000
  // becomes 20480.
  stackBytes = (stackBytes + page - 1) / page * page;
  int error = pthread_attr_setstacksize(&attributes, stackBytes);
  if (error == 0) error = pthread_create(&handle_, &attributes, runBody, owned.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  (void)owned.release();  // the thread's now
  started_ = true;
}

SizedThread::~SizedThread() { letGo(); }

void SizedThread::letGo() noexcept {
  if (!started_) return;
  // A thread cannot join itself, and an exception from `join` would end the process here.
  if (isCurrent()) {
    detach();
  } else {
    join();
  }
}

SizedThread::SizedThread(SizedThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
  if (this != &other) {
    // May block until the old thread ends; overwriting `handle_` first would lose it.
    letGo();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

bool SizedThread::isCurrent() const noexcept { return started_ && pthread_equal(handle_, pthread_self()) != 0; }

void SizedThread::join() {
  if (!started_) throw std::system_error(EINVAL, std::generic_category(), "join");
  if (int error = pthread_join(handle_, nullptr); error != 0) throw std::system_error(error, std::generic_category());
  started_ = false;
}

void SizedThread::detach() {
  if (!started_) throw std::system_error(EINVAL, std::generic_category(), "detach");
  (void)pthread_detach(handle_);
  started_ = false;
}

}  // namespace Concurrency
