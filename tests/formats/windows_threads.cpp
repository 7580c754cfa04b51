// On Windows the format tests start the library's helper threads as BMCONV
// does, through its CreateThread starter. Under wine, helpers started as
// std::thread (MinGW's POSIX threads) now and then fault at their exit in
// that threads library's own clean-up, after their work is done.
#include "helper_threads.hpp"
#include "test_threads.hpp"

namespace {

const bool started_as_bmconv_does = [] {
    mbm::set_thread_starter(bmconv::system::start_helper_thread);
    return true;
}();

}  // namespace

mbm::StartThreadFn mbm_test::test_thread_starter() { return bmconv::system::start_helper_thread; }
