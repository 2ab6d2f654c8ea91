// The texts of a workbook's cells, each kept once and compactly, the older ones of a large book
// deflated. The cells hold the ids it gives; the file writers read the texts back by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/strings.h"

// The deflate library's coders, which the text store keeps.
struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace sheets {

// A text holds at most this many characters; longer ones are cut.
inline constexpr std::size_t kMaxTextLength = 32767;

// Texts of the cells, kept compactly: one byte per character when every character has a
// Windows-1251 form, UTF-16 otherwise, and each text once: adding a text equal to a stored one
// gives the stored one's id. A text is addressed by the id Add gave it; one id serves any number
// of cells. Texts are never removed, so an overwritten cell's text stays in the store.
//
// A large store keeps its older texts deflated: the texts of a register are most of a large
// book's memory and deflate to a fifth. Reading such a text decodes the small frame that holds
// it; the writers read the texts in id order, frame after frame, each thread with a Reader of
// its own. A deflated text that is added again is copied back into plain storage, so the texts
// that recur (correspondents, places, dates) are compared without decoding.
class TextStore {
 public:
  // The characters of a stored text: `length` bytes of Windows-1251 when !wide, else `length`
  // UTF-16 units. Valid until the next Add, or the next read of the store or the Reader that
  // gave it.
  struct View {
    const char* data;
    std::uint32_t length;  // characters
    bool wide;
    // The i-th character as UTF-16.
    char16_t At(std::size_t i) const {
      if (wide) {
        char16_t unit;
        std::memcpy(&unit, data + i * sizeof(char16_t), sizeof unit);
        return unit;
      }
      return static_cast<char16_t>(
          platform::cp1251::ToUnicode(static_cast<unsigned char>(data[i])));
    }
  };

  // Plain blocks of texts (of 1 MiB) kept before the oldest is deflated.
  static constexpr std::size_t kDefaultPlainBlocks = 32;

  TextStore() : TextStore(kDefaultPlainBlocks) {}
  // A store that deflates its blocks of texts but the `plain_blocks` most recent ones.
  explicit TextStore(std::size_t plain_blocks);
  TextStore(const TextStore& other);
  TextStore& operator=(const TextStore& other);
  TextStore(TextStore&& other) noexcept;
  TextStore& operator=(TextStore&& other) noexcept;
  ~TextStore();

  // Stores `text`, cut to kMaxTextLength characters (a surrogate pair is not split), unless an
  // equal text is stored already; returns its id.
  std::uint32_t Add(std::u16string_view text);
  // Adds each of `texts` as Add does, in order, and puts its id in ids[i]. Faster than one Add
  // after another for a row's texts: what each is looked up in (its index slot, the entry and
  // bytes of a text of the same hash) is fetched from memory for all of them together rather
  // than one cache miss after another.
  void AddAll(std::span<const std::u16string_view> texts, std::uint32_t* ids);
  std::u16string Get(std::uint32_t id) const;
  // Reads through the store's own frame cache: not for several threads at once (a Reader each).
  View GetView(std::uint32_t id) const;
  // Characters of a text.
  std::size_t Length(std::uint32_t id) const;
  // Whether `id` is the empty text; the same as Length(id) == 0 without reaching the text's
  // entry, which the writers would fetch from all over the store for each text cell.
  bool IsEmpty(std::uint32_t id) const { return id == empty_; }
  // The id of the empty text, UINT32_MAX while none is stored.
  std::uint32_t empty_id() const { return empty_; }
  // Characters of the longest line of a text, lines ending at CR or LF.
  std::size_t LongestLine(std::uint32_t id) const;
  std::size_t size() const { return count_; }

  // The deflated frames decoded last, for reading texts without the store's own cache; fastest
  // in id order. One Reader serves one thread; any number read one store at once, as long as no
  // text is added meanwhile.
  class Reader {
   public:
    explicit Reader(const TextStore& store);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    View Get(std::uint32_t id);

   private:
    friend class TextStore;
    const char* Fetch(std::size_t block, std::size_t position, std::size_t bytes);
    const TextStore& store_;
    std::size_t block_ = SIZE_MAX;  // the block whose frames [first_, end_) `bytes_` holds
    std::size_t first_ = 0, end_ = 0;
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
    libdeflate_decompressor* decompressor_ = nullptr;
  };

 private:
  // Texts and their entries live in fixed blocks, so the store grows without copying what it
  // holds and without a moment of holding it twice; a text never spans two blocks (the longest,
  // 32,767 UTF-16 units, is far below a block). A deflated block is a row of frames of
  // kFrameSize plain bytes each, deflated one by one, so that one text is read without the rest.
  static constexpr std::size_t kBlockBits = 20;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
  static constexpr std::size_t kFrameSize = 16384;
  // Texts of at most this many characters go to the pinned blocks at once.
  static constexpr std::size_t kShortText = 32;
  static constexpr std::size_t kEntryBits = 16;
  static constexpr std::size_t kEntriesPerBlock = std::size_t{1} << kEntryBits;
  struct Entry {
    std::uint32_t block;
    std::uint32_t position : kBlockBits + 1;  // a block's end is a position too
    std::uint32_t wide : 1;
    std::uint16_t length;        // characters, at most kMaxTextLength
    std::uint16_t longest_line;  // characters
  };
  static_assert(sizeof(Entry) == 12);
  struct Block {
    std::unique_ptr<char[]> plain;  // kBlockSize bytes, or none once deflated
    std::vector<std::uint8_t> deflated;
    std::vector<std::uint32_t> frame_ends;  // where each frame ends in `deflated`
    std::uint32_t used = 0;                 // plain bytes
    // Never deflated: it holds the short texts and those copied back from deflated blocks.
    bool pinned = false;
  };
  struct Deflated {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> frame_ends;
  };
  char* Reserve(std::size_t bytes, bool pinned);
  // Deflates the oldest plain blocks that are neither pinned nor being written while there are
  // more than plain_blocks_ of them, one at a time on a thread of its own (when the process may
  // use more than one CPU): the row loop that adds the texts goes on meanwhile, reading the
  // block's plain form until FinishDeflating puts the deflated one in its place.
  void DeflateOldBlocks();
  void FinishDeflating(bool wait);
  static Deflated DeflateFrames(libdeflate_compressor* compressor, const char* plain,
                                std::size_t used);
  // The bytes of a text, decoded by `reader` or, when null, by the store's own.
  const char* Bytes(const Entry& e, Reader* reader) const;
  const Entry& EntryOf(std::uint32_t id) const;
  Entry& EntryOf(std::uint32_t id) {
    return entries_[id >> kEntryBits][id & (kEntriesPerBlock - 1)];
  }
  // The slot of `index_` that holds the text `bytes` (in its stored form), or the empty slot
  // where it goes.
  std::uint64_t& Slot(std::string_view bytes, bool wide, std::uint32_t hash);
  // Add of a text already cut to the limit, whose hash is `hash`.
  std::uint32_t AddHashed(std::u16string_view text, std::uint64_t hash);
  void GrowIndex();

  std::size_t plain_blocks_;
  std::vector<std::unique_ptr<Entry[]>> entries_;
  std::size_t count_ = 0;
  std::uint32_t empty_ = UINT32_MAX;  // the id of the empty text once it is stored
  std::vector<Block> blocks_;
  std::size_t current_ = SIZE_MAX;  // the block new texts go to
  std::size_t pinned_ = SIZE_MAX;   // the pinned block short texts and copies back go to
  std::size_t oldest_plain_ = 0;    // no block before it is plain unless pinned
  libdeflate_compressor* compressor_ = nullptr;
  bool deflate_apart_ = false;  // whether blocks are deflated on a thread of their own
  // The stored texts by hash (open addressing, a power of two long, at most three quarters full):
  // each slot holds a text's id + 1 in its low half, 0 when empty, and the upper half of the text's
  // hash.
  std::vector<std::uint64_t> index_;
  mutable std::unique_ptr<Reader> reader_;  // GetView's frames
  // The block a thread deflates (with compressor_), and its outcome; declared after blocks_ so
  // that the thread has finished before they go.
  std::size_t deflating_ = SIZE_MAX;
  std::future<Deflated> deflated_;
};

}  // namespace sheets
