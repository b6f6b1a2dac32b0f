#include "service/free_heap.hpp"

#include <malloc.h>
#include <cstddef>

// Present only when the binary is linked with jemalloc.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

// Read by jemalloc at its start (MALLOC_CONF still overrides it): its own
// thread gives pages freed a second ago back to the system, also while the
// service idles and no allocation would otherwise run the decay.
extern "C" const char* const malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";

namespace tarn::service {

void ReturnFreeHeap() {
  if (mallctl != nullptr) {
    // 4096 is jemalloc's index for all arenas at once
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace tarn::service
