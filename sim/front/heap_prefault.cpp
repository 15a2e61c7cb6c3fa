#include "heap_prefault.h"

#include <malloc.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ltsfront {

bool PrefaultHeap(std::size_t mib) {
  if (mib == 0) return true;
  constexpr std::size_t kBlock = 256 * 1024;
  // Blocks come from the main heap (not mmap), and freed heap is never trimmed.
  mallopt(M_MMAP_THRESHOLD, 4 * static_cast<int>(kBlock));
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  std::vector<void*> blocks;
  blocks.reserve(mib * (1024 * 1024 / kBlock));
  bool ok = true;
  for (std::size_t i = 0; i < blocks.capacity(); ++i) {
    void* p = std::malloc(kBlock);
    if (p == nullptr) {
      ok = false;
      break;
    }
    std::memset(p, 1,
                kBlock);  // not 0: malloc + zeroing may become calloc, which skips fresh pages
    blocks.push_back(p);
  }
  // Newest first: each block joins the free top of the heap as it is freed.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  return ok;
}

}  // namespace ltsfront
