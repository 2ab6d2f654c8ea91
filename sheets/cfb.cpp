#include "sheets/cfb.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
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

// Directory entry types.
constexpr std::uint8_t kStreamObject = 2;
constexpr std::uint8_t kRootStorage = 5;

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

// Where the parts of the file lie, in sectors counted from the first one after the header: the
// stream, one directory sector, the FAT, then the DIFAT sectors that hold the FAT's locations
// beyond the header's 109.
struct Layout {
  std::uint32_t stream_sectors;
  std::uint32_t directory;
  std::uint32_t fat_sectors;
  std::uint32_t first_fat;
  std::uint32_t difat_sectors;
  std::uint32_t first_difat;
  std::uint32_t total;  // sectors of the file but its header
};

// The FAT covers every sector, its own and the DIFAT's among them, so its size is found by
// growing both until they cover themselves.
Layout LayoutFor(std::uint32_t stream_size) {
  Layout l{};
  l.stream_sectors = CeilDiv(stream_size, kSectorSize);
  l.directory = l.stream_sectors;
  for (;;) {
    const std::uint32_t total = l.stream_sectors + 1 + l.fat_sectors + l.difat_sectors;
    const std::uint32_t fat = CeilDiv(total, kEntriesPerSector);
    const std::uint32_t difat =
        fat > kHeaderFatEntries ? CeilDiv(fat - kHeaderFatEntries, kEntriesPerSector - 1) : 0;
    if (fat == l.fat_sectors && difat == l.difat_sectors) break;
    l.fat_sectors = fat;
    l.difat_sectors = difat;
  }
  l.first_fat = l.directory + 1;
  l.first_difat = l.first_fat + l.fat_sectors;
  l.total = l.first_difat + l.difat_sectors;
  assert(l.total <= l.fat_sectors * kEntriesPerSector);
  assert(l.fat_sectors <= kHeaderFatEntries + l.difat_sectors * (kEntriesPerSector - 1));
  return l;
}

// The directory sector: the root, the one stream, two unused entries.
void FillDirectory(std::uint8_t* at, std::u16string_view stream_name, std::uint32_t stream_size) {
  DirectoryEntry(at, u"Root Entry", kRootStorage, 1, kEndOfChain, 0);
  DirectoryEntry(at + 128, stream_name, kStreamObject, kNoStream, 0, stream_size);
  DirectoryEntry(at + 256, {}, 0, kNoStream, 0, 0);
  DirectoryEntry(at + 384, {}, 0, kNoStream, 0, 0);
}

// The FAT: the stream's chain, the directory's single sector, and the sectors of the FAT and the
// DIFAT marked as such; the rest free.
void FillFat(std::uint8_t* fat, const Layout& l) {
  for (std::uint32_t s = 0; s < l.fat_sectors * kEntriesPerSector; ++s) {
    std::uint32_t next = kFreeSector;
    if (s + 1 < l.stream_sectors)
      next = s + 1;
    else if (s + 1 == l.stream_sectors || s == l.directory)
      next = kEndOfChain;
    else if (s >= l.first_fat && s < l.first_difat)
      next = kFatSector;
    else if (s >= l.first_difat && s < l.total)
      next = kDifatSector;
    Put32(fat + 4 * static_cast<std::size_t>(s), next);
  }
}

// The DIFAT sectors: the locations of the FAT sectors past the header's 109, each sector's last
// entry chaining to the next.
void FillDifat(std::uint8_t* difat, const Layout& l) {
  std::memset(difat, 0xFF, static_cast<std::size_t>(l.difat_sectors) * kSectorSize);
  for (std::uint32_t i = kHeaderFatEntries; i < l.fat_sectors; ++i) {
    const std::uint32_t k = i - kHeaderFatEntries;
    Put32(difat + std::size_t{k / (kEntriesPerSector - 1)} * kSectorSize +
              std::size_t{k % (kEntriesPerSector - 1)} * 4,
          l.first_fat + i);
  }
  for (std::uint32_t d = 0; d < l.difat_sectors; ++d)
    Put32(difat + std::size_t{d} * kSectorSize + kSectorSize - 4,
          d + 1 < l.difat_sectors ? l.first_difat + d + 1 : kEndOfChain);
}

void FillHeader(std::uint8_t* header, const Layout& l) {
  std::memset(header, 0, kSectorSize);
  static const std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(header, kSignature, sizeof kSignature);
  Put16(header + 24, 0x003E);  // minor version
  Put16(header + 26, 0x0003);  // major version
  Put16(header + 28, 0xFFFE);  // little-endian
  Put16(header + 30, 9);       // 512-byte sectors
  Put16(header + 32, 6);       // 64-byte mini sectors
  Put32(header + 44, l.fat_sectors);
  Put32(header + 48, l.directory);
  Put32(header + 56, kMiniStreamCutoff);
  Put32(header + 60, kEndOfChain);  // no mini FAT
  Put32(header + 68, l.difat_sectors ? l.first_difat : kEndOfChain);
  Put32(header + 72, l.difat_sectors);
  for (std::uint32_t i = 0; i < kHeaderFatEntries; ++i)
    Put32(header + 76 + std::size_t{4} * i, i < l.fat_sectors ? l.first_fat + i : kFreeSector);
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
  assert(position + size <= Position());  // only bytes already appended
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

std::uint32_t CompoundFileWriter::PadStream() {
  // Version 3 keeps stream sizes in 32 bits.
  if (Position() > 0x7FFFFFFFu) throw std::system_error(EFBIG, std::generic_category(), "stream");
  static const std::uint8_t kZeros[kSectorSize] = {};
  while (Position() < kMiniStreamCutoff)
    Append(kZeros, static_cast<std::size_t>(
                       std::min<std::uint64_t>(kSectorSize, kMiniStreamCutoff - Position())));
  const auto stream_size = static_cast<std::uint32_t>(Position());
  Append(kZeros, (kSectorSize - stream_size % kSectorSize) % kSectorSize);
  Flush();
  assert(flushed_ % kSectorSize == 0 && flushed_ >= kMiniStreamCutoff);
  return stream_size;
}

void CompoundFileWriter::Finish() {
  const std::uint32_t stream_size = PadStream();
  const Layout layout = LayoutFor(stream_size);
  // The directory, the FAT and the DIFAT follow the stream, in one write.
  std::vector<std::uint8_t> tail(
      static_cast<std::size_t>(1 + layout.fat_sectors + layout.difat_sectors) * kSectorSize);
  FillDirectory(tail.data(), name_, stream_size);
  FillFat(tail.data() + kSectorSize, layout);
  FillDifat(tail.data() + static_cast<std::size_t>(1 + layout.fat_sectors) * kSectorSize, layout);
  WriteAt(kSectorSize + static_cast<std::uint64_t>(layout.directory) * kSectorSize, tail.data(),
          tail.size());

  std::uint8_t header[kSectorSize];
  FillHeader(header, layout);
  WriteAt(0, header, sizeof header);
}

}  // namespace sheets
