// Names the calling thread as `top -H`, ps and debuggers show it; threads it
// starts inherit the name. Linux keeps at most 15 characters.
#pragma once

#include <pthread.h>

namespace base {

inline void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace base
