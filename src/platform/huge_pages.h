// Asking the kernel to back a large buffer with 2 MiB pages, so that filling
// it costs one page fault per 2 MiB instead of one per 4 KiB.
#pragma once

#include <cstddef>

namespace brimvale {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Advises the whole 2 MiB pages inside [begin, end) of a private anonymous
// mapping (a large heap allocation) to be huge pages. Nothing is touched or
// made resident by the advice itself; a page becomes resident, whole, when
// a byte of it is first written. Where the system has no such pages the
// advice is ignored.
void advise_huge_pages(char* begin, char* end) noexcept;

}  // namespace brimvale
