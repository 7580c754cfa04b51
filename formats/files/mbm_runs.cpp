#include "files/mbm_runs.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <vector>

#include "bytes/thread_buffers.hpp"

namespace mbm {
namespace {

constexpr std::size_t most_items = 128;  // in one run or literal of schemes 1, 3, 4, 5

// The greedy encoding, found from a mask of which items equal the item after
// them. Without the limit of 128 items, its pieces are the longest stretches
// of equal items (runs) and the stretches between them (literals): a piece
// starts at item 0, where a run starts (item j equals j + 1, j - 1 does not
// equal j) and after a run ends (j - 2 equals j - 1, j - 1 does not equal
// j). Those starts come 64 at a time from the mask. A piece of more than 128
// items is split as the greedy rule does: runs and literals of 128 first;
// a run that leaves a single item makes it the first item of a literal,
// which goes on through the literal after it.
template <std::size_t Unit>
class ItemRuns {
  public:
    ItemRuns(const std::uint8_t* in, std::size_t count, std::uint8_t* out,
             EqualNeighboursFn equal_neighbours)
        : in_(in), count_(count), out_(out), words_((count + 63) / 64) {
        thread_local std::vector<std::uint64_t>* mask_buffer = nullptr;
        std::vector<std::uint64_t>& mask = thread_buffer(mask_buffer);
        mask.resize(words_);
        equal_neighbours(in, count, mask.data());
        equal_ = mask.data();
    }

    // The size only: counted from the starts, runs and literal items when
    // no piece can be longer than 128 items. One that is covers a whole
    // word of 64 items, after its first, without a start.
    std::size_t size() {
        std::size_t pieces = 0, runs = 0, literal_items = 0;
        for (std::size_t k = 0; k < words_; ++k) {
            std::uint64_t valid = valid_bits(k), starts = starts_at(k) & valid;
            if (starts == 0 && k > 0 && valid == ~std::uint64_t{0}) return write();
            pieces += std::popcount(starts);
            runs += std::popcount(starts & equal_[k]);
            literal_items += std::popcount(~equal_[k] & ~after_equal(k, 1) & valid);
        }
        return pieces + Unit * (runs + literal_items);
    }

    // Writes the pieces (or counts them when out is null) and returns their size.
    std::size_t write() const {
        if (count_ == 0) return 0;
        // Everything the loop reads, in locals: the output's bytes could
        // otherwise be the members' too, to be read again after each store.
        const Output to{in_, out_, count_ - std::min(count_, 16 / Unit + 1)};
        const std::uint64_t* equal = equal_;
        std::size_t size = 0, from = 0;  // the bytes put; the item the piece starts at
        bool run = equal[0] & 1;         // whether that piece is a run
        for (std::size_t k = 0; k < words_; ++k) {
            std::uint64_t starts = starts_at(k) & valid_bits(k), equal_here = equal[k];
            if (k == 0) starts &= ~std::uint64_t{1};
            while (starts != 0) {
                std::size_t bit = std::countr_zero(starts);
                starts &= starts - 1;
                std::size_t end = 64 * k + bit;
                bool next_run = (equal_here >> bit) & 1;
                if (end - from <= most_items) [[likely]] {
                    size = to.put(size, from, end - from, run);
                    from = end;
                    run = next_run;
                } else {
                    std::tie(size, from, run) = split(to, size, from, end, run, next_run);
                }
            }
        }
        return std::get<0>(split(to, size, from, count_, run, true));
    }

  private:
    // Where the pieces go.
    struct Output {
        const std::uint8_t* in;
        std::uint8_t* out;     // null to count them only
        std::size_t copy_end;  // pieces that end no later have 16 bytes of input from their start

        // Puts n items from `from` as a run or a literal after `size` bytes;
        // returns the size after them.
        std::size_t put(std::size_t size, std::size_t from, std::size_t n, bool run) const {
            // Without branches on `run`, which changes from one piece to the
            // next as no branch predictor can tell.
            std::size_t literal = std::size_t{run} - 1;  // all ones for a literal
            std::size_t bytes = Unit * (1 + ((n - 1) & literal));
            if (out) {
                std::uint8_t* o = out + size;
                const std::uint8_t* at = in + from * Unit;
                o[0] = static_cast<std::uint8_t>((n - 1) ^ literal);  // n - 1, or -n
                // In copies of 16 bytes where the input has them: the output
                // has room for 16 more (see most_run_bytes).
                if (from + n <= copy_end) [[likely]] {
                    std::memcpy(o + 1, at, 16);
                    for (std::size_t i = 16; i < bytes; i += 16) std::memcpy(o + 1 + i, at + i, 16);
                } else {
                    std::memcpy(o + 1, at, bytes);
                }
            }
            return size + 1 + bytes;
        }
    };

    // Ends the piece from `from` at `end`, in pieces of up to 128 items;
    // returns the size, the start and whether it is a run of the piece
    // after them, which is a run when `next_run`.
    [[gnu::noinline]] static std::tuple<std::size_t, std::size_t, bool> split(
        const Output& to, std::size_t size, std::size_t from, std::size_t end, bool run,
        bool next_run) {
        for (; end - from > most_items; from += most_items)
            size = to.put(size, from, most_items, run);
        if (run && end - from == 1 && !next_run)  // the literal after it starts here
            return {size, from, false};
        return {to.put(size, from, end - from, run && end - from > 1), end, next_run};
    }

  private:
    // Of word k: the bits of items that are there.
    std::uint64_t valid_bits(std::size_t k) const {
        std::size_t left = count_ - 64 * k;
        return left >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << left) - 1;
    }
    // Bit j of word k: whether item 64 k + j - back equals the one after it.
    std::uint64_t after_equal(std::size_t k, int back) const {
        std::uint64_t before = k > 0 ? equal_[k - 1] : 0;
        return equal_[k] << back | before >> (64 - back);
    }
    std::uint64_t starts_at(std::size_t k) const {
        std::uint64_t s = ~after_equal(k, 1) & (equal_[k] | after_equal(k, 2));
        return k == 0 ? s | 1 : s;
    }

    const std::uint8_t* in_;
    std::size_t count_;
    std::uint8_t* out_;
    std::size_t words_;
    const std::uint64_t* equal_;
};

template <std::size_t Unit>
std::size_t encode_items(const std::uint8_t* in, std::size_t count, std::uint8_t* out,
                         const RowKernels& kernels) {
    ItemRuns<Unit> runs(in, count, out, kernels.equal_neighbours[Unit - 1]);
    return out ? runs.write() : runs.size();
}

}  // namespace

std::uint32_t runs_for(std::uint32_t bits) {
    switch (bits) {
        case 12:
            return mbm_compression::runs_12_bit;
        case 16:
            return mbm_compression::runs_16_bit;
        case 24:
            return mbm_compression::runs_24_bit;
        case 32:
            return mbm_compression::runs_32_bit;
        default:
            return mbm_compression::byte_runs;
    }
}

std::uint32_t run_item_bytes(std::uint32_t compression) {
    static constexpr std::uint32_t bytes[] = {1, 1, 2, 2, 3, 4};
    return bytes[compression];
}

std::optional<std::size_t> encode_runs(std::uint32_t compression,
                                       std::span<const std::uint8_t> data, std::uint8_t* out) {
    return encode_runs(compression, data, out, row_kernels(kernel_set_in_use()));
}

std::optional<std::size_t> encode_runs(std::uint32_t compression,
                                       std::span<const std::uint8_t> data, std::uint8_t* out,
                                       const RowKernels& kernels) {
    std::size_t unit = run_item_bytes(compression);
    if (data.size() % unit != 0) return std::nullopt;
    std::size_t count = data.size() / unit;
    switch (compression) {
        case mbm_compression::byte_runs:
            return encode_items<1>(data.data(), count, out, kernels);
        case mbm_compression::runs_12_bit: {
            std::size_t size = kernels.word12_runs(data.data(), count, out);
            if (size == no_word12_runs) return std::nullopt;
            return size;
        }
        case mbm_compression::runs_16_bit:
            return encode_items<2>(data.data(), count, out, kernels);
        case mbm_compression::runs_24_bit:
            return encode_items<3>(data.data(), count, out, kernels);
        default:
            return encode_items<4>(data.data(), count, out, kernels);
    }
}

}  // namespace mbm
