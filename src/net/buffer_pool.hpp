// Read buffers lent out per thread: a connection holds one only while it has
// bytes in hand, so an idle connection costs no buffer, and a busy one reuses
// the same few blocks without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarn::net {

class BufferPool {
 public:
  // Room for one 2048-byte read behind a frame header, or one 2064-byte read.
  static constexpr std::size_t kBlockSize = 2080;
  using Block = std::unique_ptr<std::uint8_t[]>;

  static Block Take() {
    auto& free = FreeList();
    if (free.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
    Block b = std::move(free.back());
    free.pop_back();
    return b;
  }

  // Takes back a block of kBlockSize bytes (null is ignored).
  static void Give(Block b) {
    if (!b) return;
    auto& free = FreeList();
    // past this many spare blocks per thread, memory goes back to the system
    if (free.size() < 1024) free.push_back(std::move(b));
  }

 private:
  static std::vector<Block>& FreeList() {
    thread_local std::vector<Block> free;
    return free;
  }
};

}  // namespace tarn::net
