#pragma once
// Large blocks that are filled once, right after they are allocated: a request of megabytes, a
// picture's base64 text, its decoded bytes.
//
// Blocks of a megabyte and more get pages of their own from the allocator and go back to the
// system when freed (the companion's allocator setting), so every such block is faulted in page
// by page as it is filled: 5,000 faults for 20 MB, a large part of the time it takes to take a
// picture in. Asking for transparent huge pages over the block's interior makes that a handful.
// Thread: any. Failure: none; where huge pages are off or refused, nothing changes.
#include <cstddef>

namespace velmora {

// Call before the first write to [data, data + size). Below 4 MiB it does nothing.
void preferHugePages(void* data, std::size_t size);

}  // namespace velmora
