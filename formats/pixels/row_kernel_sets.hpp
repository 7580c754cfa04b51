// How the kernel files fill their sets, for row_kernels.cpp and those files
// alone.
#pragma once

#include "pixels/row_kernels.hpp"

namespace mbm {

// A kernel that turns its pixels into others.
constexpr RowBytesFn converts(RowBytesFn::Run run) { return {run, 0, false}; }
// One that does so a byte at a time, each read before it is written.
constexpr RowBytesFn converts_in_place(RowBytesFn::Run run) { return {run, 0, true}; }
// One that copies pixels of `pixel_bytes` as they are.
constexpr RowBytesFn copies(RowBytesFn::Run run, std::uint32_t pixel_bytes) {
    return {run, pixel_bytes, false};
}

// Every kernel, in plain C++; constant-initialised, so that the later sets
// can hand the pixels after their last vector group to these at any time.
extern const RowKernels scalar_row_kernels;

// Replace the kernels of `kernels` that their instruction set does better;
// false where this build has no such forms. The caller checks that the
// processor has AVX2 before asking for those.
bool add_sse2_row_kernels(RowKernels& kernels);
bool add_avx2_row_kernels(RowKernels& kernels);

}  // namespace mbm
