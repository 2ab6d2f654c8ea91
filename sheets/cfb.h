// The container of the Excel 97-2003 format: a compound document (version 3, 512-byte sectors)
// that holds one stream.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace sheets {

// Writes a compound document of one stream into an empty file opened for writing, front to back.
// The stream takes consecutive sectors from the first one on, so bytes already appended can still
// be patched in place (offsets that a record refers to before what it points at is written).
// Finish() pads the stream, then writes the allocation tables, the directory and the header; the
// file is valid only after it. The caller keeps owning `fd`.
//
// Write failures raise std::system_error with the system's error code.
class CompoundFileWriter {
 public:
  CompoundFileWriter(int fd, std::u16string_view stream_name);
  CompoundFileWriter(const CompoundFileWriter&) = delete;
  CompoundFileWriter& operator=(const CompoundFileWriter&) = delete;
  ~CompoundFileWriter();

  // Appends bytes to the stream.
  void Append(const void* data, std::size_t size) {
    if (size <= kBufferSize - used_) {
      std::memcpy(buffer_.get() + used_, data, size);
      used_ += size;
    } else {
      AppendSlow(data, size);
    }
  }

  // Room for up to `size` bytes (at most 1 MiB) at the end of the stream, for a record built in
  // place rather than copied there; Commit appends the first `size` bytes of it. Valid until
  // the next call that appends.
  std::uint8_t* Room(std::size_t size) {
    assert(size <= kBufferSize);
    if (kBufferSize - used_ < size) Flush();
    return buffer_.get() + used_;
  }
  void Commit(std::size_t size) {
    assert(size <= kBufferSize - used_);
    used_ += size;
  }

  // Offset in the stream of the next byte to be appended.
  std::uint64_t Position() const { return flushed_ + used_; }

  // Overwrites bytes already appended, from stream offset `position` on.
  void Patch(std::uint64_t position, const void* data, std::size_t size);

  void Finish();

 private:
  static constexpr std::size_t kBufferSize = 1 << 20;

  void AppendSlow(const void* data, std::size_t size);
  // Pads the stream with zeros to the mini-stream cut-off and to whole sectors and writes it out;
  // returns its size before the padding to sectors.
  std::uint32_t PadStream();
  void Flush();
  void WriteAt(std::uint64_t file_offset, const void* data, std::size_t size);

  int fd_;
  std::u16string name_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t flushed_ = 0;  // stream bytes already in the file
};

}  // namespace sheets
