#include "PellixBroker/ProcessSetUp.h"

#include <malloc.h>

#include <cstdlib>

namespace PellixBroker {

void setUpBrokerProcess() noexcept {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  (void)::mallopt(M_ARENA_MAX, brokerMallocArenas);
}

}  // namespace PellixBroker
