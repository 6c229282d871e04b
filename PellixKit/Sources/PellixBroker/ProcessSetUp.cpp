/*
 * Applies three process-wide limits one after another and ignores the result of each, so a step
 * that cannot be applied never stops the broker from starting.
 */
#include "PellixBroker/ProcessSetUp.h"

#include "Concurrency/MemoryReserve.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>

namespace PellixBroker {

bool raiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void setUpBrokerProcess() noexcept {
  // Any value in the environment wins, even an empty one.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)::mallopt(M_ARENA_MAX, brokerMallocArenas);
  (void)raiseOpenFileLimit();
  (void)Concurrency::MemoryReserve::install();
}

}  // namespace PellixBroker
