// The number of descriptors the program may hold.
#pragma once

#include <sys/resource.h>

namespace vtr::platform {

// Raises the soft limit of open files to the hard one, so that connections
// of others, while they last, cannot use up what the program's own files
// need. The program waits with poll and epoll only, never select(), so
// descriptors above 1024 are safe. Gives the soft limit now in force.
rlim_t raise_open_file_limit();

}  // namespace vtr::platform
