// Memory a buffer keeps allocated but no longer needs resident: its whole pages
// go back to the system now and come back, zeroed, when next written.
#pragma once

#include <cstddef>

namespace pluvex {

// The pages wholly inside [data, data + bytes); what they held is lost.
void ReleasePages(void* data, size_t bytes);

}  // namespace pluvex
