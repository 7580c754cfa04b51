// Reading and writing file descriptors in large blocks, at given offsets, so
// that a whole conversion takes few system calls and the descriptors' own
// positions never matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace bmconv {

// A failure with a message for the user, of the form "NAME: reason".
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The size of the file open on fd. Throws Error naming the file.
std::uint64_t file_size(int fd, const std::string& name);

// Reads n bytes at offset, all of them: a file that ends sooner is truncated.
void read_at(int fd, const std::string& name, std::uint64_t offset, void* into, std::size_t n);

// Writes n bytes at offset. A failure names the file and the system's reason
// ("No space left on device", "File too large").
void write_at(int fd, const std::string& name, std::uint64_t offset, const void* from,
              std::size_t n);

// Reads the bytes [start, end) of a file, in order, through a buffer.
class ByteReader {
  public:
    ByteReader(int fd, const std::string& name, std::uint64_t start, std::uint64_t end);

    // The next n bytes, valid until the next call. Throws Error when fewer
    // than n are left.
    const std::uint8_t* take(std::size_t n);
    std::uint64_t left() const { return end_ - position_; }

  private:
    int fd_;
    const std::string& name_;
    std::uint64_t position_;  // of the next byte handed out
    std::uint64_t end_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0, filled_ = 0;  // the buffered bytes not handed out yet
};

// The order in which rows arrive, by their place in the file.
enum class RowOrder { ascending, descending };

// Collects rows of a fixed size into blocks of about a megabyte and writes
// each block at its place in the file, so that rows can arrive last to first
// as well as first to last, at few system calls.
class RowWriter {
  public:
    // Rows are numbered in file order; row i goes to offset first + i * row_bytes.
    RowWriter(int fd, const std::string& name, std::uint64_t first, std::size_t row_bytes,
              std::uint32_t rows, RowOrder order);

    // The place to put row i into; valid until the next call.
    std::span<std::uint8_t> row(std::uint32_t i);
    // Writes out the rows still held.
    void flush();

  private:
    int fd_;
    const std::string& name_;
    std::uint64_t first_;
    std::size_t row_bytes_;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t capacity_;            // rows the buffer holds
    std::uint32_t low_ = 0, high_ = 0;  // rows [low, high) are held
    RowOrder order_;                    // descending: held at the end of the buffer, growing down
};

}  // namespace bmconv
