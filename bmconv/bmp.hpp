// Stub: replaced by the BMP reader and writer.
#pragma once
namespace bmconv {
struct BmpInfo {};
}  // namespace bmconv
