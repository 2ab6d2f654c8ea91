#include "sheets/cfb.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace sheets {
namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint32_t kEntriesPerSector = kSectorSize / 4;
constexpr std::uint32_t kHeaderFatEntries = 109;  // FAT sector locations held by the header
// A stream below this size would belong in the mini stream; the stream is padded up to it.
constexpr std::uint32_t kMiniStreamCutoff = 4096;

constexpr std::uint32_t kDifatSector = 0xFFFFFFFC;
constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

void Put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t CeilDiv(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>((a + b - 1) / b);
}

// One 128-byte directory entry; an unused one when `type` is 0.
void DirectoryEntry(std::uint8_t* at, std::u16string_view name, std::uint8_t type,
                    std::uint32_t child, std::uint32_t start, std::uint32_t size) {
  std::memset(at, 0, 128);
  if (type != 0) {
    for (std::size_t i = 0; i < name.size(); ++i) Put16(at + 2 * i, name[i]);
    Put16(at + 64, static_cast<std::uint16_t>((name.size() + 1) * 2));
    at[66] = type;
    at[67] = 1;  // black
  }
  Put32(at + 68, kNoStream);  // left sibling
  Put32(at + 72, kNoStream);  // right sibling
  Put32(at + 76, child);
  Put32(at + 116, start);
  Put32(at + 120, size);
}

}  // namespace

CompoundFileWriter::CompoundFileWriter(int fd, std::u16string_view stream_name)
    : fd_(fd), name_(stream_name), buffer_(std::make_unique<std::uint8_t[]>(kBufferSize)) {}

CompoundFileWriter::~CompoundFileWriter() = default;

void CompoundFileWriter::AppendSlow(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    if (used_ == kBufferSize) Flush();
    const std::size_t n = std::min(size, kBufferSize - used_);
    std::memcpy(buffer_.get() + used_, bytes, n);
    used_ += n;
    bytes += n;
    size -= n;
  }
}

void CompoundFileWriter::Flush() {
  WriteAt(kSectorSize + flushed_, buffer_.get(), used_);
  flushed_ += used_;
  used_ = 0;
}

void CompoundFileWriter::WriteAt(std::uint64_t file_offset, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, bytes, size, static_cast<off_t>(file_offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
    file_offset += static_cast<std::uint64_t>(n);
  }
}

void CompoundFileWriter::Patch(std::uint64_t position, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (position < flushed_) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, flushed_ - position));
    WriteAt(kSectorSize + position, bytes, n);
    bytes += n;
    size -= n;
    position += n;
  }
  if (size > 0) std::memcpy(buffer_.get() + (position - flushed_), bytes, size);
}

void CompoundFileWriter::Finish() {
  // Version 3 keeps stream sizes in 32 bits.
  if (Position() > 0x7FFFFFFFu) throw std::system_error(EFBIG, std::generic_category(), "stream");
  static const std::uint8_t kZeros[kSectorSize] = {};
  while (Position() < kMiniStreamCutoff)
    Append(kZeros, static_cast<std::size_t>(
                       std::min<std::uint64_t>(kSectorSize, kMiniStreamCutoff - Position())));
  const auto stream_size = static_cast<std::uint32_t>(Position());
  Append(kZeros, (kSectorSize - stream_size % kSectorSize) % kSectorSize);
  Flush();

  // Sectors: the stream, one directory sector, the FAT, the DIFAT beyond the header's 109.
  const std::uint32_t stream_sectors = stream_size / kSectorSize + (stream_size % kSectorSize != 0);
  const std::uint32_t directory = stream_sectors;
  std::uint32_t fat_sectors = 0;
  std::uint32_t difat_sectors = 0;
  for (;;) {
    const std::uint32_t total = stream_sectors + 1 + fat_sectors + difat_sectors;
    const std::uint32_t fat = CeilDiv(total, kEntriesPerSector);
    const std::uint32_t difat =
        fat > kHeaderFatEntries ? CeilDiv(fat - kHeaderFatEntries, kEntriesPerSector - 1) : 0;
    if (fat == fat_sectors && difat == difat_sectors) break;
    fat_sectors = fat;
    difat_sectors = difat;
  }
  const std::uint32_t first_fat = directory + 1;
  const std::uint32_t first_difat = first_fat + fat_sectors;
  const std::uint32_t total = first_difat + difat_sectors;

  std::vector<std::uint8_t> tail(static_cast<std::size_t>(1 + fat_sectors + difat_sectors) *
                                 kSectorSize);
  std::uint8_t* dir = tail.data();
  DirectoryEntry(dir, u"Root Entry", 5, 1, kEndOfChain, 0);
  DirectoryEntry(dir + 128, name_, 2, kNoStream, 0, stream_size);
  DirectoryEntry(dir + 256, {}, 0, kNoStream, 0, 0);
  DirectoryEntry(dir + 384, {}, 0, kNoStream, 0, 0);

  std::uint8_t* fat = dir + kSectorSize;
  for (std::uint32_t s = 0; s < fat_sectors * kEntriesPerSector; ++s) {
    std::uint32_t next = kFreeSector;
    if (s + 1 < stream_sectors)
      next = s + 1;
    else if (s + 1 == stream_sectors || s == directory)
      next = kEndOfChain;
    else if (s >= first_fat && s < first_difat)
      next = kFatSector;
    else if (s >= first_difat && s < total)
      next = kDifatSector;
    Put32(fat + 4 * static_cast<std::size_t>(s), next);
  }

  std::uint8_t* difat = fat + static_cast<std::size_t>(fat_sectors) * kSectorSize;
  std::memset(difat, 0xFF, static_cast<std::size_t>(difat_sectors) * kSectorSize);
  for (std::uint32_t i = kHeaderFatEntries; i < fat_sectors; ++i) {
    const std::uint32_t k = i - kHeaderFatEntries;
    Put32(difat + (k / (kEntriesPerSector - 1)) * kSectorSize + (k % (kEntriesPerSector - 1)) * 4,
          first_fat + i);
  }
  for (std::uint32_t d = 0; d < difat_sectors; ++d)
    Put32(difat + d * kSectorSize + kSectorSize - 4,
          d + 1 < difat_sectors ? first_difat + d + 1 : kEndOfChain);
  WriteAt(kSectorSize + static_cast<std::uint64_t>(directory) * kSectorSize, tail.data(),
          tail.size());

  std::uint8_t header[kSectorSize];
  std::memset(header, 0, sizeof header);
  static const std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(header, kSignature, sizeof kSignature);
  Put16(header + 24, 0x003E);  // minor version
  Put16(header + 26, 0x0003);  // major version
  Put16(header + 28, 0xFFFE);  // little-endian
  Put16(header + 30, 9);       // 512-byte sectors
  Put16(header + 32, 6);       // 64-byte mini sectors
  Put32(header + 44, fat_sectors);
  Put32(header + 48, directory);
  Put32(header + 56, kMiniStreamCutoff);
  Put32(header + 60, kEndOfChain);  // no mini FAT
  Put32(header + 68, difat_sectors ? first_difat : kEndOfChain);
  Put32(header + 72, difat_sectors);
  for (std::uint32_t i = 0; i < kHeaderFatEntries; ++i)
    Put32(header + 76 + 4 * i, i < fat_sectors ? first_fat + i : kFreeSector);
  WriteAt(0, header, sizeof header);
}

}  // namespace sheets
