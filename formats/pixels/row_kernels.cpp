// The kernel sets, picked once, and which kernel does which job.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pixels/row_kernel_sets.hpp"

namespace mbm {
namespace {

bool processor_has_avx2() {
#if defined(__GNUC__) && defined(__x86_64__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

struct Sets {
    std::vector<KernelSet> here;
    RowKernels kernels[3];
    KernelSet in_use;
};

const char* const set_names[3] = {"scalar", "sse2", "avx2"};

// Each set starts from the one below it.
Sets make_sets() {
    Sets sets;
    RowKernels k = scalar_row_kernels;
    sets.here.push_back(KernelSet::scalar);
    sets.kernels[0] = k;
    if (add_sse2_row_kernels(k)) {
        sets.here.push_back(KernelSet::sse2);
        sets.kernels[1] = k;
        if (processor_has_avx2() && add_avx2_row_kernels(k)) {
            sets.here.push_back(KernelSet::avx2);
            sets.kernels[2] = k;
        }
    }
    sets.in_use = sets.here.back();
    if (const char* asked = std::getenv("BMCONV_KERNELS"))
        for (KernelSet set : sets.here)
            if (std::strcmp(asked, set_names[static_cast<int>(set)]) == 0) sets.in_use = set;
    return sets;
}

const Sets& sets() {
    static const Sets made = make_sets();
    return made;
}

}  // namespace

std::span<const KernelSet> kernel_sets_here() { return sets().here; }

const RowKernels& row_kernels(KernelSet set) { return sets().kernels[static_cast<int>(set)]; }

KernelSet kernel_set_in_use() { return sets().in_use; }

const char* kernel_set_name(KernelSet set) { return set_names[static_cast<int>(set)]; }

RowBytesFn bgr_to_mbm_row(Depth depth, const RowKernels& k) {
    if (depth == Depth{24, ColourKind::colour}) return k.copy_bgr;
    if (depth.bits == 32) return k.bgr_to_bgra;
    if (depth.kind == ColourKind::grey) {
        switch (depth.bits) {
            case 1:
                return k.bgr_to_grey1;
            case 2:
                return k.bgr_to_grey2;
            case 4:
                return k.bgr_to_grey4;
            case 8:
                return k.bgr_to_grey8;
        }
        return nullptr;
    }
    switch (depth.bits) {
        case 4:
            return k.bgr_to_colour4;
        case 8:
            return k.bgr_to_colour8;
        case 12:
            return k.bgr_to_colour12;
        case 16:
            return k.bgr_to_colour16;
    }
    return nullptr;
}

RowBytesFn bgra_to_mbm_row(Depth depth, bool alpha, const RowKernels& k) {
    if (depth == Depth{24, ColourKind::colour}) return k.bgrx_to_bgr;
    if (depth == Depth{32, ColourKind::colour}) return k.bgrx_to_bgra;
    if (depth == Depth{32, ColourKind::colour_alpha}) return alpha ? k.copy_bgra : k.bgrx_to_bgra;
    return nullptr;
}

RowBytesFn mbm_to_bmp_row(Depth depth, const RowKernels& k) {
    switch (depth.bits) {
        case 1:
            return k.cells1_to_bmp;
        case 2:
            return k.cells2_to_bmp;
        case 4:
            return k.cells4_to_bmp;
        case 8:
            return k.copy_byte;
        case 12:
            return k.word12_to_bgr;
        case 16:
            return k.copy_word16;
        case 24:
            return k.copy_bgr;
        case 32:
            return depth.kind == ColourKind::colour_alpha ? k.copy_bgra : k.copy_bgrx;
    }
    return nullptr;
}

RowBytesFn bgr_to_mbm_row(Depth depth) {
    return bgr_to_mbm_row(depth, row_kernels(kernel_set_in_use()));
}

RowBytesFn bgra_to_mbm_row(Depth depth, bool alpha) {
    return bgra_to_mbm_row(depth, alpha, row_kernels(kernel_set_in_use()));
}

RowBytesFn mbm_to_bmp_row(Depth depth) {
    return mbm_to_bmp_row(depth, row_kernels(kernel_set_in_use()));
}

}  // namespace mbm
