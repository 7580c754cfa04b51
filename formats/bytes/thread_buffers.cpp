#include "bytes/thread_buffers.hpp"

#include <vector>

namespace mbm {
namespace {

struct KeptBuffer {
    void* buffer;
    void (*free)(void*);
    void** slot;
};

// The calling thread's kept buffers; the list itself is reached through a
// pointer too, for the reason thread_buffers.hpp gives.
thread_local std::vector<KeptBuffer>* kept = nullptr;

}  // namespace

void keep_thread_buffer(void* buffer, void (*free)(void*), void** slot) {
    if (!kept) kept = new std::vector<KeptBuffer>();
    kept->push_back({buffer, free, slot});
}

void release_thread_buffers() {
    if (!kept) return;
    for (const KeptBuffer& k : *kept) {
        k.free(k.buffer);
        *k.slot = nullptr;
    }
    delete kept;
    kept = nullptr;
}

}  // namespace mbm
