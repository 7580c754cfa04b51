/*
 * Moves bytes between descriptors and memory with positioned calls repeated until the whole count
 * is through. ByteReader refills its buffer through read_at, and RowWriter gathers neighbouring
 * rows into one run for write_at. A run goes out when the next row does not fit or adjoin it, so
 * the caller must call flush() after the last row. Both classes keep a reference to the name,
 * which must outlive them.
 */
#include "bmconv/io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bmconv {
namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;

// Call straight after the failing system call, before another can overwrite errno.
[[noreturn]] void throw_errno(const std::string& name) {
    throw Error(name + ": " + std::strerror(errno));
}

}  // namespace

std::uint64_t file_size(int fd, const std::string& name) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw_errno(name);
    return static_cast<std::uint64_t>(st.st_size);
}

void read_at(int fd, const std::string& name, std::uint64_t offset, void* into, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(into);
    // pread may deliver less than asked, so each pass advances by what came; zero means the end of
    // the file.
    while (n > 0) {
        ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw_errno(name);
        if (got == 0) throw Error(name + ": truncated: the file ends too early");
        p += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
}

void write_at(int fd, const std::string& name, std::uint64_t offset, const void* from,
              std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(from);
    while (n > 0) {
        ssize_t put = pwrite(fd, p, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw_errno(name);
        if (put == 0) throw Error(name + ": the write did not go through");
        p += put;
        offset += static_cast<std::uint64_t>(put);
        n -= static_cast<std::size_t>(put);
    }
}

ByteReader::ByteReader(int fd, const std::string& name, std::uint64_t start, std::uint64_t end)
    : fd_(fd), name_(name), position_(start), end_(end) {}

const std::uint8_t* ByteReader::take(std::size_t n) {
    // With n no more than left(), the refill below is sure to bring in at least n bytes.
    if (n > left()) throw Error(name_ + ": truncated: the file ends too early");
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
        // position_ now belongs to the buffer's first byte: with 3 bytes kept at position 100,
        // reading resumes at 103.
        read_at(fd_, name_, position_ + filled_, buffer_.data() + filled_, want);
        filled_ += want;
    }
    const std::uint8_t* p = buffer_.data() + begin_;
    begin_ += n;
    position_ += n;
    return p;
}

RowWriter::RowWriter(int fd, const std::string& name, std::uint64_t first, std::size_t row_bytes,
                     std::uint32_t rows, RowOrder order)
    : fd_(fd),
      name_(name),
      first_(first),
      row_bytes_(row_bytes),
      capacity_(static_cast<std::uint32_t>(
          std::clamp<std::uint64_t>(block_bytes / row_bytes, 1, std::max<std::uint32_t>(rows, 1)))),
      order_(order) {
    // Sized here because buffer_ is declared before capacity_ and so is initialised first.
    buffer_.resize(capacity_ * row_bytes_);
}

std::span<std::uint8_t> RowWriter::row(std::uint32_t i) {
    bool ascending = order_ == RowOrder::ascending;
    std::uint32_t held = high_ - low_;
    // A skipped or repeated row also ends the run, since a run is written as one contiguous piece.
    bool next = held == 0 || (ascending ? i == high_ : i + 1 == low_);
    if (held == capacity_ || !next) {
        flush();
        held = 0;
    }
    if (held == 0) {
        low_ = i;
        high_ = i + 1;
    } else if (ascending) {
        ++high_;
    } else {
        --low_;
    }
    // Descending rows fill from the back, keeping file order: with capacity 4, row 9 takes slot 3
    // and row 8 slot 2.
    std::size_t slot = ascending ? i - low_ : capacity_ - (high_ - i);
    return {buffer_.data() + slot * row_bytes_, row_bytes_};
}

void RowWriter::flush() {
    std::uint32_t held = high_ - low_;
    if (held == 0) return;
    std::size_t slot = order_ == RowOrder::ascending ? 0 : capacity_ - held;
    write_at(fd_, name_, first_ + std::uint64_t{low_} * row_bytes_,
             buffer_.data() + slot * row_bytes_, held * row_bytes_);
    // Reached only if the write succeeded; an empty run lets the next row have any number.
    low_ = high_ = 0;
}

}  // namespace bmconv
