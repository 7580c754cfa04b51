// How the format tests start the library's helper threads: the library's
// own way (std::thread) on POSIX, and on Windows as BMCONV does
// (windows_threads.cpp, which sets it before the tests run).
#pragma once

#include "pipeline/ordered_map.hpp"

namespace mbm_test {

#ifdef _WIN32
mbm::StartThreadFn test_thread_starter();
#else
inline mbm::StartThreadFn test_thread_starter() { return nullptr; }
#endif

}  // namespace mbm_test
