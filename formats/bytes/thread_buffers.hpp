// Buffers that a thread keeps from one call to the next, so that work done
// a row or a band at a time reuses its memory.
//
// Each is reached through a thread_local pointer, never a thread_local
// object: no destructor then runs as a thread ends. Where thread-local
// storage is emulated (MinGW), a thread's storage can be freed before the
// destructors of its thread_local objects run, and those destructors then
// freed memory twice: the heap of programs whose helper threads came and
// went was corrupted now and then. A helper thread gives its buffers back
// with release_thread_buffers() as the last thing it does; other threads
// keep theirs until the process ends.
#pragma once

#include <memory>

namespace mbm {

// Keeps `buffer` for release_thread_buffers(), which frees it with `free`
// and sets `*slot`, the thread_local pointer that holds it, to null.
void keep_thread_buffer(void* buffer, void (*free)(void*), void** slot);

// Frees the buffers the calling thread has kept.
void release_thread_buffers();

// The buffer that `slot`, a thread_local pointer of the caller's, points
// to, made on the thread's first call:
//
//     thread_local std::vector<Rgba>* grey_buffer = nullptr;
//     std::vector<Rgba>& grey = thread_buffer(grey_buffer);
template <typename T>
T& thread_buffer(T*& slot) {
    if (!slot) {
        auto made = std::make_unique<T>();
        keep_thread_buffer(
            made.get(), [](void* buffer) { delete static_cast<T*>(buffer); },
            reinterpret_cast<void**>(&slot));
        slot = made.release();
    }
    return *slot;
}

}  // namespace mbm
