#include <windows.h>

#include <memory>
#include <system_error>

#include "helper_threads.hpp"

namespace bmconv::system {
namespace {

// Rows pass through buffers on the heap; a helper's stack holds a few calls
// of the conversion and of the C library.
constexpr SIZE_T helper_stack_bytes = SIZE_T{256} << 10;

DWORD WINAPI run_work(void* work) {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(work));
    (*owned)();
    return 0;
}

}  // namespace

mbm::JoinFn start_helper_thread(std::function<void()> work) {
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    HANDLE thread = CreateThread(nullptr, helper_stack_bytes, run_work, owned.get(),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateThread");
    owned.release();  // the thread owns it now
    return [thread] {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    };
}

}  // namespace bmconv::system
