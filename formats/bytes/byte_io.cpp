#include "bytes/byte_io.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace mbm {
namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;

[[noreturn]] void throw_truncated() { throw FormatError("truncated: the file ends too early"); }

}  // namespace

void ByteSource::read_pieces(std::uint64_t offset,
                             std::span<const std::span<std::uint8_t>> pieces) const {
    for (std::span<std::uint8_t> piece : pieces) {
        read(offset, piece);
        offset += piece.size();
    }
}

void ByteSink::reserve(std::uint64_t) {}

void ByteSink::end_at(std::uint64_t) {
    throw std::logic_error("this sink cannot end a file before what was written");
}

void MemorySink::end_at(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(growing_);
    bytes_.resize(bytes);
}

void ByteSink::write_pieces(std::uint64_t offset,
                            std::span<const std::span<const std::uint8_t>> pieces) {
    for (std::span<const std::uint8_t> piece : pieces) {
        write(offset, piece);
        offset += piece.size();
    }
}

void MemorySource::read(std::uint64_t offset, std::span<std::uint8_t> into) const {
    if (offset > bytes_.size() || into.size() > bytes_.size() - offset) throw_truncated();
    if (!into.empty()) std::memcpy(into.data(), bytes_.data() + offset, into.size());
}

void MemorySink::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    std::uint64_t end = offset + bytes.size();
    std::lock_guard<std::mutex> lock(growing_);
    if (end > bytes_.size()) bytes_.resize(end);
    std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
}

ByteReader::ByteReader(const ByteSource& source, std::uint64_t start, std::uint64_t end)
    : source_(source), position_(start), end_(end) {}

const std::uint8_t* ByteReader::take(std::size_t n) {
    if (n > left()) throw_truncated();
    if (filled_ - begin_ < n) {
        if (filled_ > begin_)
            std::memmove(buffer_.data(), buffer_.data() + begin_, filled_ - begin_);
        filled_ -= begin_;
        begin_ = 0;
        if (buffer_.size() < n)
            buffer_.resize(
                std::max<std::uint64_t>(n, std::min<std::uint64_t>(block_bytes, left())));
        std::uint64_t unread = left() - filled_;
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - filled_, unread));
        source_.read(position_ + filled_, {buffer_.data() + filled_, want});
        filled_ += want;
    }
    const std::uint8_t* p = buffer_.data() + begin_;
    begin_ += n;
    position_ += n;
    return p;
}

}  // namespace mbm
