#include "platform/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace brimvale {

void advise_huge_pages(char* begin, char* end) noexcept {
  constexpr std::uintptr_t mask = kHugePageSize - 1;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + mask) & ~mask;
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end) & ~mask;
  if (to <= from) return;
  // Failure (no transparent huge pages, a kernel without the advice) only
  // leaves the ordinary pages.
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace brimvale
