// The byte sources and sinks in memory, and the buffered reader on top of
// them.
#include "bytes/byte_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using namespace mbm;
using Bytes = std::vector<std::uint8_t>;

// The added i / 256 makes each run of 256 bytes differ from the one before: byte 0 is 0 but byte
// 256 is 1. Data displaced by 256 bytes therefore does not compare equal.
Bytes counting(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return bytes;
}

TEST(MemorySource, ReadsSpansAtOffsetsAndRefusesToReadPastTheEnd) {
    Bytes bytes = {1, 2, 3, 4, 5};
    MemorySource source(bytes);
    EXPECT_EQ(source.size(), 5u);
    Bytes got(3);
    source.read(2, got);
    EXPECT_EQ(got, (Bytes{3, 4, 5}));
    source.read(5, std::span<std::uint8_t>());  // nothing, at the very end
    // From 3, a read of three bytes starts inside the five but ends one past them; 6 already lies
    // beyond the end, where size minus offset would wrap around if unsigned.
    for (std::uint64_t offset : {3u, 6u}) {
        try {
            source.read(offset, got);
            ADD_FAILURE() << "read past the end at " << offset;
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), "truncated: the file ends too early");
        }
    }
}

TEST(MemorySink, PutsWritesInPlaceInAnyOrderWithGapsOfZero) {
    MemorySink sink;
    sink.write(4, Bytes{9, 8});
    sink.write(0, Bytes{1});
    // Overlaps the first write: the 8 at offset 5 becomes 7, and the 6 extends the buffer to seven
    // bytes. Offsets 1 to 3 are never written and must read as 0.
    sink.write(5, Bytes{7, 6});
    EXPECT_EQ(sink.bytes(), (Bytes{1, 0, 0, 0, 9, 7, 6}));
}

TEST(MemorySink, TakesWritesFromSeveralThreadsAtOnce) {
    constexpr std::size_t part = 100000;
    MemorySink sink;
    std::vector<std::thread> threads;
    // Last parts first, so that the buffer grows while others write.
    for (int k = 7; k >= 0; --k)
        threads.emplace_back([&sink, k] {
            // Values run from 1 to 8, never 0, so a lost write shows up as the zero of a gap.
            Bytes bytes(part, static_cast<std::uint8_t>(k + 1));
            for (std::size_t at = 0; at < part; at += 1000)
                sink.write(k * part + at, std::span(bytes).subspan(at, 1000));
        });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(sink.bytes().size(), 8 * part);
    for (std::size_t i = 0; i < sink.bytes().size(); i += 997)
        EXPECT_EQ(sink.bytes()[i], i / part + 1) << i;
}

TEST(ByteReader, HandsOutTheBytesOfItsRangeInOrderAcrossItsBuffer) {
    Bytes bytes = counting(3 << 20);
    MemorySource source(bytes);
    // The third argument is where the range ends, not its length: ten bytes are left out at either
    // end, and left() counts down to that end.
    ByteReader in(source, 10, bytes.size() - 10);
    std::size_t at = 10;
    // Pieces of changing sizes, some larger than the buffer's megabyte.
    for (std::size_t n : {1u, 1000u, 1u << 20, 3u, (1u << 20) + 5, 77u}) {
        const std::uint8_t* p = in.take(n);
        ASSERT_TRUE(std::equal(p, p + n, bytes.begin() + at)) << "piece of " << n;
        at += n;
    }
    EXPECT_EQ(in.left(), bytes.size() - 10 - at);
    // One byte too many is refused, and the reader must still hand out the rest afterwards.
    EXPECT_THROW(in.take(in.left() + 1), FormatError);
    in.take(in.left());
    EXPECT_EQ(in.left(), 0u);
}

}  // namespace
