#include "sheets/model.h"

#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

namespace sheets {

std::size_t StyleHash::operator()(const Style& s) const noexcept {
  std::size_t h = std::hash<double>{}(s.font.size);
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(static_cast<std::size_t>(s.font.bold));
  mix(static_cast<std::size_t>(static_cast<std::uint32_t>(s.font.color)));
  mix(static_cast<std::size_t>(static_cast<std::uint32_t>(s.fill)));
  mix(static_cast<std::size_t>(s.border_style) | static_cast<std::size_t>(s.border_weight) << 4 |
      static_cast<std::size_t>(s.halign) << 8 | static_cast<std::size_t>(s.valign) << 12 |
      static_cast<std::size_t>(s.wrap) << 16);
  mix(s.number_format);
  return h;
}

StyleTable::StyleTable() { Intern(Style{}); }

std::uint32_t StyleTable::Intern(const Style& style) {
  const auto [it, added] = ids_.try_emplace(style, static_cast<std::uint32_t>(styles_.size()));
  if (added) styles_.push_back(style);
  return it->second;
}

namespace {

// The longest prefix of `text` within the cell limit that does not end inside a surrogate pair.
std::u16string_view CutToLimit(std::u16string_view text) {
  if (text.size() <= kMaxTextLength) return text;
  std::size_t n = kMaxTextLength;
  const char16_t last = text[n - 1];
  if (last >= 0xD800 && last <= 0xDBFF) --n;
  return text.substr(0, n);
}

}  // namespace

TextStore::TextStore(const TextStore& other)
    : count_(other.count_), used_(other.used_), index_(other.index_) {
  entries_.reserve(other.entries_.size());
  for (const auto& block : other.entries_) {
    entries_.push_back(std::make_unique_for_overwrite<Entry[]>(kEntriesPerBlock));
    std::memcpy(entries_.back().get(), block.get(), kEntriesPerBlock * sizeof(Entry));
  }
  blocks_.reserve(other.blocks_.size());
  for (const auto& block : other.blocks_) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    std::memcpy(blocks_.back().get(), block.get(), kBlockSize);
  }
}

TextStore::TextStore(TextStore&& other) noexcept
    : entries_(std::move(other.entries_)),
      count_(std::exchange(other.count_, 0)),
      blocks_(std::move(other.blocks_)),
      used_(other.used_),
      index_(std::move(other.index_)) {
  other.entries_.clear();
  other.blocks_.clear();
  other.index_.clear();
}

TextStore& TextStore::operator=(TextStore&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    count_ = std::exchange(other.count_, 0);
    blocks_ = std::move(other.blocks_);
    used_ = other.used_;
    index_ = std::move(other.index_);
    other.entries_.clear();
    other.blocks_.clear();
    other.index_.clear();
  }
  return *this;
}

TextStore& TextStore::operator=(const TextStore& other) {
  if (this != &other) *this = TextStore(other);
  return *this;
}

char* TextStore::Reserve(std::size_t bytes) {
  if (blocks_.empty() || kBlockSize - used_ < bytes) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    used_ = 0;
  }
  return blocks_.back().get() + used_;
}

std::uint64_t& TextStore::Slot(std::string_view bytes, bool wide, std::uint32_t hash) {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint64_t& slot = index_[i];
    if (slot == 0) return slot;
    if (slot >> 32 != hash) continue;
    const Entry& e = EntryOf(static_cast<std::uint32_t>(slot) - 1);
    const std::size_t length = bytes.size() / (wide ? sizeof(char16_t) : 1);
    if ((e.wide != 0) == wide && e.length == length &&
        std::memcmp(At(e), bytes.data(), bytes.size()) == 0)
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

const char* TextStore::At(const Entry& e) const {
  return blocks_[e.offset >> kBlockBits].get() + (e.offset & (kBlockSize - 1));
}

std::uint32_t TextStore::Add(std::u16string_view text) {
  text = CutToLimit(text);
  // Equal texts have equal UTF-16 forms, whichever form they are stored in: the hash of that
  // form finds the index slot, which is fetched while the text is narrowed below, as it is most
  // often not in the cache.
  const std::uint64_t hash = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t)));
  if ((count_ + 1) * 2 > index_.size()) GrowIndex();
  __builtin_prefetch(&index_[(hash >> 32) & (index_.size() - 1)]);
  // Room for the wide form; the narrow form, tried first, needs half of it.
  char* const at = Reserve(text.size() * sizeof(char16_t));
  bool wide = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int b = platform::cp1251::FromUnicode(text[i]);
    if (b < 0) {
      wide = true;
      break;
    }
    at[i] = static_cast<char>(b);
  }
  if (wide) std::memcpy(at, text.data(), text.size() * sizeof(char16_t));
  const std::size_t bytes = text.size() * (wide ? sizeof(char16_t) : 1);

  // The text is stored only when no equal one is: the bytes just written stay unused otherwise.
  const std::string_view stored(at, bytes);
  std::uint64_t& slot = Slot(stored, wide, static_cast<std::uint32_t>(hash >> 32));
  if (slot != 0) return static_cast<std::uint32_t>(slot - 1);
  slot = (hash >> 32 << 32) | (count_ + 1);

  Entry entry{};
  entry.offset = ((blocks_.size() - 1) << kBlockBits) | used_;
  entry.wide = wide ? 1 : 0;
  entry.length = static_cast<std::uint32_t>(text.size());
  if ((count_ & (kEntriesPerBlock - 1)) == 0)
    entries_.push_back(std::make_unique_for_overwrite<Entry[]>(kEntriesPerBlock));
  entries_.back()[count_ & (kEntriesPerBlock - 1)] = entry;
  used_ += bytes;
  return static_cast<std::uint32_t>(count_++);
}

TextStore::View TextStore::GetView(std::uint32_t id) const {
  const Entry& e = EntryOf(id);
  return View{At(e), static_cast<std::uint32_t>(e.length), e.wide != 0};
}

std::u16string TextStore::Get(std::uint32_t id) const {
  const View v = GetView(id);
  if (!v.wide) return platform::AnsiToWide(platform::AnsiStringView(v.data, v.length));
  std::u16string out(v.length, u'\0');
  std::memcpy(out.data(), v.data, v.length * sizeof(char16_t));
  return out;
}

std::string TextStore::GetUtf8(std::uint32_t id) const {
  const View v = GetView(id);
  if (!v.wide) return platform::AnsiToUtf8(platform::AnsiStringView(v.data, v.length));
  return platform::WideToUtf8(Get(id));
}

std::size_t TextStore::Length(std::uint32_t id) const { return EntryOf(id).length; }

}  // namespace sheets
