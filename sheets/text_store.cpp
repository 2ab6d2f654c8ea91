#include "sheets/text_store.h"

#include <libdeflate.h>
// The hash of the interning index, inlined: its texts are short and many.
#define XXH_INLINE_ALL
#include <xxhash.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/cpus.h"

namespace sheets {
namespace {

// The longest prefix of `text` within the cell limit that does not end inside a surrogate pair.
std::u16string_view CutToLimit(std::u16string_view text) {
  if (text.size() <= kMaxTextLength) return text;
  std::size_t n = kMaxTextLength;
  const char16_t last = text[n - 1];
  if (last >= 0xD800 && last <= 0xDBFF) --n;
  return text.substr(0, n);
}

// Writes the Windows-1251 form of `text` to `out` (one byte a character); false when a character
// has none, `out` then being partly written. `breaks` tells whether a CR or LF occurs.
//
// The register's texts are Bulgarian: eight characters at a time, ASCII is kept as it is and
// U+0410..U+044F (А..я) goes to 0xC0..0xFF by arithmetic; only a group holding any other
// character asks the code page's table.
bool Narrow(std::u16string_view text, char* out, bool& breaks) {
  std::size_t i = 0;
  bool lines = false;
  const auto one = [&](char16_t c) {
    const int b = platform::cp1251::FromUnicode(c);
    if (b < 0) return false;
    lines |= c == u'\r' || c == u'\n';
    out[i++] = static_cast<char>(b);
    return true;
  };
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i not_ascii = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i first_letter = _mm_set1_epi16(0x0410);
  const __m128i not_letter = _mm_set1_epi16(static_cast<short>(0xFFC0));
  const __m128i letter_to_byte = _mm_set1_epi16(0x0410 - 0xC0);
  const __m128i lf = _mm_set1_epi16(u'\n');
  const __m128i cr = _mm_set1_epi16(u'\r');
  while (i + 8 <= text.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, not_ascii), zero);
    const __m128i letter =
        _mm_cmpeq_epi16(_mm_and_si128(_mm_sub_epi16(v, first_letter), not_letter), zero);
    if (_mm_movemask_epi8(_mm_or_si128(ascii, letter)) != 0xFFFF) {
      for (const std::size_t end = i + 8; i < end;)
        if (!one(text[i])) return false;
      continue;
    }
    const __m128i bytes = _mm_sub_epi16(v, _mm_and_si128(letter, letter_to_byte));
    lines |= _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(v, lf), _mm_cmpeq_epi16(v, cr))) != 0;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(bytes, bytes));
    i += 8;
  }
#endif
  while (i < text.size())
    if (!one(text[i])) return false;
  breaks = lines;
  return true;
}

// Characters of the longest line of `text`, lines ending at CR or LF.
std::uint16_t LongestLineOf(std::u16string_view text) {
  std::size_t longest = 0, start = 0;  // `start`: where the current line begins
  const auto line_end = [&](std::size_t at) {
    longest = std::max(longest, at - start);
    start = at + 1;
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  // Eight characters at a time: the lines of a register's texts run to dozens of characters.
  const __m128i lf = _mm_set1_epi16(u'\n');
  const __m128i cr = _mm_set1_epi16(u'\r');
  for (; i + 8 <= text.size(); i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // Two mask bits a character.
    auto ends = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(v, lf), _mm_cmpeq_epi16(v, cr))));
    for (; ends != 0; ends &= ends - 1, ends &= ends - 1)
      line_end(i + static_cast<std::size_t>(std::countr_zero(ends)) / 2);
  }
#endif
  for (; i < text.size(); ++i)
    if (text[i] == u'\r' || text[i] == u'\n') line_end(i);
  return static_cast<std::uint16_t>(std::max(longest, text.size() - start));
}

// Level 1 leaves 22% of a register's Bulgarian texts (1,000,000 documents: 254 MB deflated to
// 55 MB in 1.2 s); level 3 leaves 21% in 1.9 s, level 6 19% in 2.8 s of the row loop.
constexpr int kTextLevel = 1;

}  // namespace

TextStore::TextStore(std::size_t plain_blocks) : plain_blocks_(plain_blocks) {}

TextStore::~TextStore() {
  if (deflated_.valid()) deflated_.wait();
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

TextStore::TextStore(const TextStore& other)
    : plain_blocks_(other.plain_blocks_),
      count_(other.count_),
      empty_(other.empty_),
      current_(other.current_),
      pinned_(other.pinned_),
      oldest_plain_(other.oldest_plain_),
      index_(other.index_) {
  entries_.reserve(other.entries_.size());
  for (const auto& block : other.entries_) {
    entries_.push_back(std::make_unique_for_overwrite<Entry[]>(kEntriesPerBlock));
    std::memcpy(entries_.back().get(), block.get(), kEntriesPerBlock * sizeof(Entry));
  }
  blocks_.reserve(other.blocks_.size());
  for (const Block& block : other.blocks_) {
    Block& copy = blocks_.emplace_back();
    copy.deflated = block.deflated;
    copy.frame_ends = block.frame_ends;
    copy.used = block.used;
    copy.pinned = block.pinned;
    if (block.plain) {
      copy.plain = std::make_unique_for_overwrite<char[]>(kBlockSize);
      std::memcpy(copy.plain.get(), block.plain.get(), block.used);
    }
  }
}

TextStore::TextStore(TextStore&& other) noexcept
    : plain_blocks_(other.plain_blocks_),
      entries_(std::move(other.entries_)),
      count_(std::exchange(other.count_, 0)),
      empty_(std::exchange(other.empty_, UINT32_MAX)),
      blocks_(std::move(other.blocks_)),
      current_(std::exchange(other.current_, SIZE_MAX)),
      pinned_(std::exchange(other.pinned_, SIZE_MAX)),
      oldest_plain_(std::exchange(other.oldest_plain_, 0)),
      compressor_(std::exchange(other.compressor_, nullptr)),
      deflate_apart_(other.deflate_apart_),
      index_(std::move(other.index_)),
      deflating_(std::exchange(other.deflating_, SIZE_MAX)),
      deflated_(std::move(other.deflated_)) {
  other.entries_.clear();
  other.blocks_.clear();
  other.index_.clear();
  other.reader_.reset();  // its frames are of the blocks this store has now
}

TextStore& TextStore::operator=(TextStore&& other) noexcept {
  if (this != &other) {
    if (deflated_.valid()) deflated_.wait();  // it reads a block about to go
    if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
    plain_blocks_ = other.plain_blocks_;
    entries_ = std::move(other.entries_);
    count_ = std::exchange(other.count_, 0);
    empty_ = std::exchange(other.empty_, UINT32_MAX);
    blocks_ = std::move(other.blocks_);
    current_ = std::exchange(other.current_, SIZE_MAX);
    pinned_ = std::exchange(other.pinned_, SIZE_MAX);
    oldest_plain_ = std::exchange(other.oldest_plain_, 0);
    compressor_ = std::exchange(other.compressor_, nullptr);
    deflate_apart_ = other.deflate_apart_;
    index_ = std::move(other.index_);
    deflating_ = std::exchange(other.deflating_, SIZE_MAX);
    deflated_ = std::move(other.deflated_);
    other.entries_.clear();
    other.blocks_.clear();
    other.index_.clear();
    reader_.reset();
    other.reader_.reset();
  }
  return *this;
}

TextStore& TextStore::operator=(const TextStore& other) {
  if (this != &other) *this = TextStore(other);
  return *this;
}

TextStore::Reader::Reader(const TextStore& store) : store_(store) {}

TextStore::Reader::~Reader() {
  if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
}

TextStore::View TextStore::Reader::Get(std::uint32_t id) {
  const Entry& e = store_.EntryOf(id);
  return View{store_.Bytes(e, this), e.length, e.wide != 0};
}

const char* TextStore::Reader::Fetch(std::size_t block, std::size_t position, std::size_t bytes) {
  assert(bytes > 0);
  const Block& b = store_.blocks_[block];
  const std::size_t first = position / kFrameSize;
  const std::size_t end = (position + bytes - 1) / kFrameSize + 1;
  assert(!b.plain && end <= b.frame_ends.size());
  if (block != block_ || first < first_ || end > end_) {
    // Room for the frames of one text, not of a block: one Reader per thread of the writers.
    if (capacity_ < (end - first) * kFrameSize) {
      capacity_ = (end - first) * kFrameSize;
      bytes_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    if (decompressor_ == nullptr) {
      decompressor_ = libdeflate_alloc_decompressor();
      if (decompressor_ == nullptr) throw std::bad_alloc();
    }
    block_ = SIZE_MAX;  // nothing held should a frame not decode
    for (std::size_t f = first; f < end; ++f) {
      const std::size_t from = f == 0 ? 0 : b.frame_ends[f - 1];
      const std::size_t size = std::min(kFrameSize, b.used - f * kFrameSize);
      std::size_t decoded = 0;
      if (libdeflate_deflate_decompress(
              decompressor_, b.deflated.data() + from, b.frame_ends[f] - from,
              bytes_.get() + (f - first) * kFrameSize, size, &decoded) != LIBDEFLATE_SUCCESS ||
          decoded != size)
        throw std::runtime_error("a stored text cannot be decoded");
    }
    block_ = block;
    first_ = first;
    end_ = end;
  }
  return bytes_.get() + (position - first_ * kFrameSize);
}

const char* TextStore::Bytes(const Entry& e, Reader* reader) const {
  const Block& b = blocks_[e.block];
  if (b.plain) return b.plain.get() + e.position;
  if (e.length == 0) return "";
  if (reader == nullptr) {
    if (!reader_) reader_ = std::make_unique<Reader>(*this);
    reader = reader_.get();
  }
  return reader->Fetch(e.block, e.position, std::size_t{e.length} * (e.wide ? 2 : 1));
}

char* TextStore::Reserve(std::size_t bytes, bool pinned) {
  std::size_t& at = pinned ? pinned_ : current_;
  if (at == SIZE_MAX || kBlockSize - blocks_[at].used < bytes) {
    Block& block = blocks_.emplace_back();
    block.plain = std::make_unique_for_overwrite<char[]>(kBlockSize);
    block.pinned = pinned;
    at = blocks_.size() - 1;
    if (!pinned) DeflateOldBlocks();
  }
  return blocks_[at].plain.get() + blocks_[at].used;
}

TextStore::Deflated TextStore::DeflateFrames(libdeflate_compressor* compressor, const char* plain,
                                             std::size_t used) {
  const std::size_t frames = (used + kFrameSize - 1) / kFrameSize;
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor, kFrameSize);
  std::vector<std::uint8_t> out(bound * frames);
  Deflated d;
  d.frame_ends.reserve(frames);
  std::size_t size = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t n = std::min(kFrameSize, used - f * kFrameSize);
    const std::size_t made = libdeflate_deflate_compress(compressor, plain + f * kFrameSize, n,
                                                         out.data() + size, out.size() - size);
    assert(made > 0);  // the bound leaves room for any frame
    size += made;
    d.frame_ends.push_back(static_cast<std::uint32_t>(size));
  }
  d.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
  return d;
}

void TextStore::FinishDeflating(bool wait) {
  if (deflating_ == SIZE_MAX) return;
  if (!wait && deflated_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  Block& b = blocks_[deflating_];
  deflating_ = SIZE_MAX;
  Deflated d = deflated_.get();  // the thread's error, if any, is the Add's
  b.deflated = std::move(d.bytes);
  b.frame_ends = std::move(d.frame_ends);
  b.plain.reset();
}

void TextStore::DeflateOldBlocks() {
  FinishDeflating(false);
  const auto deflatable = [this](std::size_t i) {
    return i != current_ && i != deflating_ && !blocks_[i].pinned && blocks_[i].plain;
  };
  std::size_t plain = 0;
  for (std::size_t i = oldest_plain_; i < blocks_.size(); ++i) plain += deflatable(i) ? 1 : 0;
  for (; plain > plain_blocks_; --plain) {
    while (!deflatable(oldest_plain_)) ++oldest_plain_;
    FinishDeflating(true);  // the compressor serves one block at a time
    if (compressor_ == nullptr) {
      compressor_ = libdeflate_alloc_compressor(kTextLevel);
      if (compressor_ == nullptr) throw std::bad_alloc();
      // A thread of its own only when the process has a CPU to spare for it.
      deflate_apart_ = platform::UsableCpus() > 1;
    }
    Block& b = blocks_[oldest_plain_];
    if (deflate_apart_) {
      try {
        deflated_ = std::async(std::launch::async, DeflateFrames, compressor_, b.plain.get(),
                               std::size_t{b.used});
        deflating_ = oldest_plain_;
        continue;
      } catch (const std::system_error&) {  // no thread to be had: deflate it here
      }
    }
    Deflated d = DeflateFrames(compressor_, b.plain.get(), b.used);
    b.deflated = std::move(d.bytes);
    b.frame_ends = std::move(d.frame_ends);
    b.plain.reset();
  }
}

std::uint64_t& TextStore::Slot(std::string_view bytes, bool wide, std::uint32_t hash) {
  const std::size_t mask = index_.size() - 1;
  const std::size_t length = bytes.size() / (wide ? sizeof(char16_t) : 1);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint64_t& slot = index_[i];
    if (slot == 0) return slot;
    if (slot >> 32 != hash) continue;
    Entry& e = EntryOf(static_cast<std::uint32_t>(slot) - 1);
    if ((e.wide != 0) != wide || e.length != length) continue;
    const bool deflated = !blocks_[e.block].plain;
    if (std::memcmp(Bytes(e, nullptr), bytes.data(), bytes.size()) != 0) continue;
    if (deflated && !bytes.empty()) {
      // A text that recurs is likely to recur again: keep it where it is compared without
      // decoding. Its id stays; only its bytes move.
      char* const to = Reserve(bytes.size(), true);
      std::memmove(to, bytes.data(), bytes.size());
      e.block = static_cast<std::uint32_t>(pinned_);
      e.position = blocks_[pinned_].used;
      blocks_[pinned_].used += static_cast<std::uint32_t>(bytes.size());
    }
    return slot;
  }
}

void TextStore::GrowIndex() {
  std::vector<std::uint64_t> old(std::max<std::size_t>(1024, index_.size() * 2), 0);
  old.swap(index_);
  const std::size_t mask = index_.size() - 1;
  for (const std::uint64_t slot : old) {
    if (slot == 0) continue;
    std::size_t i = (slot >> 32) & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = slot;
  }
}

const TextStore::Entry& TextStore::EntryOf(std::uint32_t id) const {
  if (id >= count_) throw std::out_of_range("no text has this id");
  return entries_[id >> kEntryBits][id & (kEntriesPerBlock - 1)];
}

namespace {

// Equal texts have equal UTF-16 forms, whichever form they are stored in: the index is by the
// hash of that form.
std::uint64_t HashOf(std::u16string_view text) {
  return XXH3_64bits(text.data(), text.size() * sizeof(char16_t));
}

}  // namespace

std::uint32_t TextStore::Add(std::u16string_view text) {
  text = CutToLimit(text);
  return AddHashed(text, HashOf(text));
}

void TextStore::AddAll(std::span<const std::u16string_view> texts, std::uint32_t* ids) {
  constexpr std::size_t kGroup = 16;
  for (std::size_t from = 0; from < texts.size(); from += kGroup) {
    const std::size_t n = std::min(kGroup, texts.size() - from);
    std::array<std::u16string_view, kGroup> cut;
    std::array<std::uint64_t, kGroup> hashes;
    if ((count_ + n) * 4 > index_.size() * 3) GrowIndex();
    const std::size_t mask = index_.size() - 1;
    // Three rounds of fetches, each waiting for the one before: the slots, the entries of the
    // texts in them, the bytes of those texts. Adding texts moves nothing of that (but a growing
    // index, which only makes a fetch useless), so each Add below finds it in the cache.
    for (std::size_t i = 0; i < n; ++i) {
      cut[i] = CutToLimit(texts[from + i]);
      hashes[i] = HashOf(cut[i]);
      __builtin_prefetch(&index_[(hashes[i] >> 32) & mask]);
    }
    std::array<const Entry*, kGroup> found{};
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t slot = index_[(hashes[i] >> 32) & mask];
      if (slot == 0 || slot >> 32 != hashes[i] >> 32) continue;
      found[i] = &EntryOf(static_cast<std::uint32_t>(slot) - 1);
      __builtin_prefetch(found[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (found[i] == nullptr || !blocks_[found[i]->block].plain) continue;
      const char* const bytes = blocks_[found[i]->block].plain.get() + found[i]->position;
      const std::size_t size = std::size_t{found[i]->length} << found[i]->wide;
      // Each cache line of the text's first 512 bytes (memcmp reads the rest).
      for (std::size_t at = 0; at < std::min<std::size_t>(size, 512); at += 64)
        __builtin_prefetch(bytes + at);
      if (size > 0 && size <= 512) __builtin_prefetch(bytes + size - 1);
    }
    for (std::size_t i = 0; i < n; ++i) ids[from + i] = AddHashed(cut[i], hashes[i]);
  }
}

std::uint32_t TextStore::AddHashed(std::u16string_view text, std::uint64_t hash) {
  assert(text.size() <= kMaxTextLength);
  if ((count_ + 1) * 4 > index_.size() * 3) GrowIndex();
  // The slot is fetched while the text is narrowed below, as it is most often not in the cache.
  __builtin_prefetch(&index_[(hash >> 32) & (index_.size() - 1)]);
  // Room for the wide form; the narrow form, tried first, needs half of it. Short texts are
  // the ones that recur most (dates, marks, places): they stay plain.
  const bool pin = text.size() <= kShortText;
  char* const at = Reserve(text.size() * sizeof(char16_t), pin);
  bool breaks = true;
  const bool wide = !Narrow(text, at, breaks);
  if (wide) std::memcpy(at, text.data(), text.size() * sizeof(char16_t));
  const std::size_t bytes = text.size() * (wide ? sizeof(char16_t) : 1);

  // The text is stored only when no equal one is: the bytes just written stay unused otherwise.
  const std::string_view stored(at, bytes);
  std::uint64_t& slot = Slot(stored, wide, static_cast<std::uint32_t>(hash >> 32));
  if (slot != 0) return static_cast<std::uint32_t>(slot - 1);
  slot = (hash >> 32 << 32) | (count_ + 1);

  const std::size_t into = pin ? pinned_ : current_;
  Block& block = blocks_[into];
  Entry entry{};
  entry.block = static_cast<std::uint32_t>(into);
  entry.position = block.used;
  entry.wide = wide ? 1 : 0;
  entry.length = static_cast<std::uint16_t>(text.size());
  entry.longest_line = breaks ? LongestLineOf(text) : static_cast<std::uint16_t>(text.size());
  if ((count_ & (kEntriesPerBlock - 1)) == 0)
    entries_.push_back(std::make_unique_for_overwrite<Entry[]>(kEntriesPerBlock));
  entries_.back()[count_ & (kEntriesPerBlock - 1)] = entry;
  block.used += static_cast<std::uint32_t>(bytes);
  if (text.empty()) empty_ = static_cast<std::uint32_t>(count_);
  return static_cast<std::uint32_t>(count_++);
}

TextStore::View TextStore::GetView(std::uint32_t id) const {
  const Entry& e = EntryOf(id);
  return View{Bytes(e, nullptr), e.length, e.wide != 0};
}

std::u16string TextStore::Get(std::uint32_t id) const {
  const View v = GetView(id);
  if (!v.wide) return platform::AnsiToWide(platform::AnsiStringView(v.data, v.length));
  std::u16string out(v.length, u'\0');
  std::memcpy(out.data(), v.data, v.length * sizeof(char16_t));
  return out;
}

std::size_t TextStore::Length(std::uint32_t id) const { return EntryOf(id).length; }

std::size_t TextStore::LongestLine(std::uint32_t id) const { return EntryOf(id).longest_line; }

}  // namespace sheets
