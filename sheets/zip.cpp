#include "sheets/zip.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace sheets {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034B50;
constexpr std::uint32_t kCentralHeader = 0x02014B50;
constexpr std::uint32_t kZip64End = 0x06064B50;
constexpr std::uint32_t kZip64Locator = 0x07064B50;
constexpr std::uint32_t kEnd = 0x06054B50;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kVersion = 20;       // deflate
constexpr std::uint16_t kVersionZip64 = 45;  // ZIP64 records
// Every entry's time stamp, as the common writers of the format leave it: 1980-01-01 00:00.
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

void Le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}
void U16(std::string& out, std::uint64_t v) { Le(out, v, 2); }
void U32(std::string& out, std::uint64_t v) { Le(out, v, 4); }
void U64(std::string& out, std::uint64_t v) { Le(out, v, 8); }

void WriteAll(int fd, const char* data, std::size_t size, std::uint64_t offset, bool at_offset) {
  while (size > 0) {
    const ssize_t n =
        at_offset ? ::pwrite(fd, data, size, static_cast<off_t>(offset)) : ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

ZipWriter::ZipWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

void ZipWriter::Put(std::string_view bytes) {
  position_ += bytes.size();
  if (buffer_.size() + bytes.size() > kBufferSize) {
    Flush();
    if (bytes.size() >= kBufferSize) {
      WriteAll(fd_, bytes.data(), bytes.size(), 0, false);
      return;
    }
  }
  buffer_.append(bytes);
}

void ZipWriter::Flush() {
  WriteAll(fd_, buffer_.data(), buffer_.size(), 0, false);
  buffer_.clear();
}

// The local header: its sizes and CRC are written as zero and filled in by EndEntry, once the
// entry's data is written; a large entry keeps them in a ZIP64 extra field.
void ZipWriter::LocalHeader(const Entry& e) {
  std::string h;
  U32(h, kLocalHeader);
  U16(h, e.large ? kVersionZip64 : kVersion);
  U16(h, 0);  // flags
  U16(h, kDeflated);
  U16(h, kDosTime);
  U16(h, kDosDate);
  U32(h, e.crc);
  U32(h, e.large ? kMax32 : e.compressed);
  U32(h, e.large ? kMax32 : e.raw);
  U16(h, e.name.size());
  U16(h, e.large ? 20 : 0);
  h += e.name;
  if (e.large) {
    U16(h, kZip64Extra);
    U16(h, 16);
    U64(h, e.raw);
    U64(h, e.compressed);
  }
  Put(h);
}

void ZipWriter::BeginEntry(const std::string& name, bool large) {
  entries_.push_back(Entry{name, position_, 0, 0, 0, large});
  LocalHeader(entries_.back());
}

void ZipWriter::Write(std::string_view deflated) {
  entries_.back().compressed += deflated.size();
  Put(deflated);
}

void ZipWriter::EndEntry(const DeflatedTotals& totals) {
  Entry& e = entries_.back();
  e.crc = totals.crc;
  e.raw = totals.raw_size;
  if (!e.large && (e.raw >= kMax32 || e.compressed >= kMax32))
    throw std::length_error("a part of the package outgrew 4 GiB");
  // The header may still be in the buffer, else it is patched in the file.
  std::string fields;
  U32(fields, e.crc);
  U32(fields, e.large ? kMax32 : e.compressed);
  U32(fields, e.large ? kMax32 : e.raw);
  std::string extra;
  if (e.large) {
    U64(extra, e.raw);
    U64(extra, e.compressed);
  }
  const std::uint64_t buffered_from = position_ - buffer_.size();
  const auto patch = [&](std::uint64_t at, const std::string& bytes) {
    if (at >= buffered_from)
      buffer_.replace(static_cast<std::size_t>(at - buffered_from), bytes.size(), bytes);
    else
      WriteAll(fd_, bytes.data(), bytes.size(), at, true);
  };
  patch(e.offset + 14, fields);
  if (e.large) patch(e.offset + 30 + e.name.size() + 4, extra);
}

void ZipWriter::AddEntry(const std::string& name, std::string_view raw) {
  DeflatedTotals totals;
  const std::string deflated = DeflateWhole(raw, totals);
  BeginEntry(name, false);
  Write(deflated);
  EndEntry(totals);
}

void ZipWriter::CentralHeader(const Entry& e) {
  // Fields that do not fit in 32 bits go to the ZIP64 extra field, in this order; a large
  // entry keeps both sizes there, as in its local header.
  std::string extra;
  const bool raw64 = e.large || e.raw >= kMax32;
  const bool compressed64 = e.large || e.compressed >= kMax32;
  const bool offset64 = e.offset >= kMax32;
  if (raw64) U64(extra, e.raw);
  if (compressed64) U64(extra, e.compressed);
  if (offset64) U64(extra, e.offset);
  const bool zip64 = !extra.empty();
  std::string h;
  U32(h, kCentralHeader);
  U16(h, zip64 ? kVersionZip64 : kVersion);  // made by
  U16(h, zip64 ? kVersionZip64 : kVersion);  // needed
  U16(h, 0);
  U16(h, kDeflated);
  U16(h, kDosTime);
  U16(h, kDosDate);
  U32(h, e.crc);
  U32(h, compressed64 ? kMax32 : e.compressed);
  U32(h, raw64 ? kMax32 : e.raw);
  U16(h, e.name.size());
  U16(h, zip64 ? extra.size() + 4 : 0);
  U16(h, 0);  // comment
  U16(h, 0);  // disk
  U16(h, 0);  // internal attributes
  U32(h, 0);  // external attributes
  U32(h, offset64 ? kMax32 : e.offset);
  h += e.name;
  if (zip64) {
    U16(h, kZip64Extra);
    U16(h, extra.size());
    h += extra;
  }
  Put(h);
}

void ZipWriter::EndOfCentralDirectory(std::uint64_t start, std::uint64_t size) {
  const std::uint64_t count = entries_.size();
  std::string h;
  if (count >= 0xFFFF || start >= kMax32 || size >= kMax32) {
    const std::uint64_t zip64_end = position_;
    U32(h, kZip64End);
    U64(h, 44);  // the record's size after this field
    U16(h, kVersionZip64);
    U16(h, kVersionZip64);
    U32(h, 0);  // this disk
    U32(h, 0);  // the central directory's disk
    U64(h, count);
    U64(h, count);
    U64(h, size);
    U64(h, start);
    U32(h, kZip64Locator);
    U32(h, 0);
    U64(h, zip64_end);
    U32(h, 1);  // disks
  }
  U32(h, kEnd);
  U16(h, 0);
  U16(h, 0);
  U16(h, count >= 0xFFFF ? 0xFFFF : count);
  U16(h, count >= 0xFFFF ? 0xFFFF : count);
  U32(h, size >= kMax32 ? kMax32 : size);
  U32(h, start >= kMax32 ? kMax32 : start);
  U16(h, 0);  // comment
  Put(h);
}

void ZipWriter::Finish() {
  const std::uint64_t start = position_;
  for (const Entry& e : entries_) CentralHeader(e);
  EndOfCentralDirectory(start, position_ - start);
  Flush();
}

}  // namespace sheets
