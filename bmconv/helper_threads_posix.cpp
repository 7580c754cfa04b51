#include <pthread.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <system_error>

#include "helper_threads.hpp"

namespace bmconv::system {
namespace {

// Rows pass through buffers on the heap; a helper's stack holds a few calls
// of the conversion and of the C library.
constexpr std::size_t helper_stack_bytes = std::size_t{256} << 10;

extern "C" void* run_work(void* work) {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(work));
    (*owned)();
    return nullptr;
}

}  // namespace

mbm::JoinFn start_helper_thread(std::function<void()> work) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes))
        throw std::system_error(error, std::generic_category(), "pthread_attr_init");
    pthread_attr_setstacksize(&attributes,
                              std::max<std::size_t>(helper_stack_bytes, PTHREAD_STACK_MIN));
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, run_work, owned.get());
    pthread_attr_destroy(&attributes);
    if (error) throw std::system_error(error, std::generic_category(), "pthread_create");
    owned.release();  // the thread owns it now
    return [thread] { pthread_join(thread, nullptr); };
}

}  // namespace bmconv::system
