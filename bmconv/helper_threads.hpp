// Helper threads for conversions, with stacks as small as they need: the
// system's default (8 MiB on Linux) would take address space that a
// conversion under a memory limit needs for its buffers.
#pragma once

#include <functional>

#include "pipeline/convert.hpp"

namespace bmconv::system {

// Starts `work` on a thread with a small stack, as set_thread_starter()
// takes it. Throws std::system_error when no thread can be had.
mbm::JoinFn start_helper_thread(std::function<void()> work);

}  // namespace bmconv::system
