// The process's memory policy: returning the heap that ended relays left free
// to the operating system (and, with jemalloc, what is freed while it idles:
// see malloc_conf in the source).
#pragma once

namespace tarn::service {

// Gives the free pages of every heap arena back to the system. With jemalloc
// linked in it purges all arenas; with the C library's allocator it trims.
void ReturnFreeHeap();

}  // namespace tarn::service
