#include "pixels/palettes.hpp"

#include "pixels/row_kernels.hpp"

namespace mbm {

const std::array<Rgba, 16>& palette16() { return fixed16; }
const std::array<Rgba, 256>& palette256() { return fixed256; }

std::uint8_t nearest16(Rgba c) { return row_kernels(kernel_set_in_use()).nearest16(c.r, c.g, c.b); }
std::uint8_t nearest256(Rgba c) { return nearest256_of(c.r, c.g, c.b); }

}  // namespace mbm
