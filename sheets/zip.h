// A zip archive written front to back into a file, as an Office Open XML package is stored:
// deflated entries, with ZIP64 records where an entry or the archive outgrows the 32-bit fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/deflate.h"

namespace sheets {

class ZipWriter {
 public:
  // Writes to the open file `fd` from its start; the caller closes it. Every write failure
  // raises std::system_error.
  explicit ZipWriter(int fd);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry named `name` whose deflated bytes follow through Write. `large` when its
  // raw bytes may reach 4 GiB: its local header then makes room for 64-bit sizes.
  void BeginEntry(const std::string& name, bool large);
  void Write(std::string_view deflated);
  // Ends the entry begun last; raises when it outgrew 4 GiB without being declared large.
  void EndEntry(const DeflatedTotals& totals);
  // An entry of a few bytes, deflated here.
  void AddEntry(const std::string& name, std::string_view raw);
  // Writes the central directory. Nothing may be added afterwards.
  void Finish();

 private:
  struct Entry {
    std::string name;
    std::uint64_t offset;  // of the local header
    std::uint64_t compressed = 0;
    std::uint64_t raw = 0;
    std::uint32_t crc = 0;
    bool large;
  };
  void LocalHeader(const Entry& entry);
  void CentralHeader(const Entry& entry);
  void EndOfCentralDirectory(std::uint64_t start, std::uint64_t size);
  void Put(std::string_view bytes);
  void Flush();

  int fd_;
  std::uint64_t position_ = 0;  // bytes of the archive so far, written or buffered
  std::string buffer_;
  std::vector<Entry> entries_;
};

}  // namespace sheets
