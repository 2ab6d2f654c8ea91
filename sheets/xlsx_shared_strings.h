// The shared strings part of an .xlsx package, xl/sharedStrings.xml: every text of the book's
// store in id order but the empty text, which no cell refers to (a cell of the empty text is a
// blank cell), so that a text cell refers to its text by the store's id, less one past the empty
// text. Made in chunks of texts, each on its own, like a sheet (sheets/xlsx_sheet.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sheets/text_store.h"

namespace sheets::xlsx {

// The index in the part of the text `id`, which is not the empty text.
inline std::uint32_t SharedStringIndex(const TextStore& texts, std::uint32_t id) {
  return id > texts.empty_id() ? id - 1 : id;
}

// The strings of the part: the store's texts but the empty one. The package has no part when
// there are none.
inline std::size_t SharedStrings(const TextStore& texts) {
  return texts.size() - (texts.empty_id() < texts.size() ? 1 : 0);
}

// Characters of a chunk of the texts.
inline constexpr std::size_t kCharactersPerChunk = std::size_t{1} << 17;

class SharedStringsPart {
 public:
  // `references`: the cells that refer to the table, which its head counts.
  SharedStringsPart(const TextStore& texts, std::uint64_t references);

  // The chunks the part is made in, of about kCharactersPerChunk characters each.
  std::size_t chunks() const { return chunk_starts_.size(); }
  // At least the size of the part.
  std::uint64_t Bound() const { return bound_ + 1024; }

  // Chunk `chunk` of the part into `x`. Chunks may be made on several threads at once.
  void Make(std::size_t chunk, std::string& x) const;

 private:
  const TextStore& texts_;
  std::uint64_t references_;
  std::vector<std::size_t> chunk_starts_;  // the first text of each chunk
  std::uint64_t bound_ = 0;
};

}  // namespace sheets::xlsx
