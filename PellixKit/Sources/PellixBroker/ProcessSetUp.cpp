#include "PellixBroker/ProcessSetUp.h"

#include "Concurrency/MemoryReserve.h"

#include <malloc.h>

#include <cstdlib>

namespace PellixBroker {

void setUpBrokerProcess() noexcept {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)::mallopt(M_ARENA_MAX, brokerMallocArenas);
  (void)Concurrency::MemoryReserve::install();
}

}  // namespace PellixBroker
