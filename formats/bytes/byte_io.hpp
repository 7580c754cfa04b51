// Where the format code gets its bytes from and puts them: a byte source
// (its size, and a span read at an offset) and a byte sink (a span written at
// an offset). The caller supplies them: files of the operating system in the
// BMCONV command, buffers in memory in the tests and fuzzers. Reads and writes
// at given offsets let several bands of rows be converted at once, and let
// rows arrive last to first as well as first to last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

namespace mbm {

// Bytes that do not make a file of the kind expected, or a picture that the
// kind of file asked for cannot hold. The message is the reason alone
// ("truncated: the file ends too early"); whoever reports it adds the name.
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Refuses the file or picture at hand: throws FormatError with the reason.
[[noreturn]] inline void refuse(const std::string& reason) { throw FormatError(reason); }

// Bytes to read. read() fills all of `into` or throws: FormatError when the
// source ends sooner, the implementation's own error for a failure of its
// own. Both may be called from several threads at once.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    virtual void read(std::uint64_t offset, std::span<std::uint8_t> into) const = 0;
    // Reads the bytes from `offset` on into the pieces, one after another, as
    // read() into them laid end to end would: rows straight into their places
    // in a buffer, where files can do it in one call. This form reads each
    // piece in turn.
    virtual void read_pieces(std::uint64_t offset,
                             std::span<const std::span<std::uint8_t>> pieces) const;
};

// Bytes to write. write() puts all of `bytes` at `offset` or throws. It may be
// called from several threads at once, for parts that do not overlap.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual void write(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    // Writes the pieces one after another from `offset` on, as write() of
    // them laid end to end would: several buffers, where files can take them
    // in one call. This form writes each piece in turn.
    virtual void write_pieces(std::uint64_t offset,
                              std::span<const std::span<const std::uint8_t>> pieces);
    // Says, before the first write, how many bytes the whole file will hold
    // (at most, when end_at is to make it shorter), so that a file can have
    // its room set aside at once. This form does nothing.
    virtual void reserve(std::uint64_t bytes);
    // Makes the file end at `bytes`, dropping what was written past it: a
    // bitmap first written uncompressed and then compressed over it leaves
    // bytes behind. This form fails: a sink that can be asked to end earlier
    // than its writes reached must say how.
    virtual void end_at(std::uint64_t bytes);
};

// A source over bytes in memory, which must outlive it.
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void read(std::uint64_t offset, std::span<std::uint8_t> into) const override;

  private:
    std::span<const std::uint8_t> bytes_;
};

// A sink into a growing buffer; bytes that no write reached are 0.
class MemorySink final : public ByteSink {
  public:
    void write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    void end_at(std::uint64_t bytes) override;
    // What has been written; call when no write is under way.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::mutex growing_;
    std::vector<std::uint8_t> bytes_;
};

// Reads the bytes [start, end) of a source, in order, through a buffer of
// about a megabyte, so that a whole conversion takes few reads.
class ByteReader {
  public:
    ByteReader(const ByteSource& source, std::uint64_t start, std::uint64_t end);
    // The reader keeps a reference: a temporary source would be gone at once.
    ByteReader(const ByteSource&&, std::uint64_t, std::uint64_t) = delete;

    // The next n bytes, valid until the next call. Throws FormatError when
    // fewer than n are left.
    const std::uint8_t* take(std::size_t n);
    std::uint64_t left() const { return end_ - position_; }
    // The offset in the source of the next byte handed out.
    std::uint64_t position() const { return position_; }

  private:
    const ByteSource& source_;
    std::uint64_t position_;  // of the next byte handed out
    std::uint64_t end_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0, filled_ = 0;  // the buffered bytes not handed out yet
};

}  // namespace mbm
