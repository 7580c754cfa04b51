// What every fuzz target provides besides LLVMFuzzerTestOneInput: the seed
// inputs it makes itself. A failed check aborts, which libFuzzer reports as a
// crash and the replay as a failed test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Small inputs that reach the interesting parts of the target.
std::vector<std::string> fuzz_seeds();

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
