#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/strings.h"
#include "sheets/text_store.h"

namespace sheets {
namespace {

TEST(TextStore, KeepsCodePageTextsNarrowAndOthersWide) {
  TextStore store;
  const std::u16string cyrillic = u"Просрочен — №5 «срок»\r\n";
  const std::u16string greek = u"Ωmega";
  const std::u16string surrogates = u"a\U0001F600b";
  const std::uint32_t a = store.Add(cyrillic);
  const std::uint32_t b = store.Add(greek);
  const std::uint32_t c = store.Add(surrogates);
  const std::uint32_t empty = store.Add(u"");

  EXPECT_FALSE(store.GetView(a).wide);
  EXPECT_EQ(store.GetView(a).length, cyrillic.size());
  EXPECT_TRUE(store.GetView(b).wide);
  EXPECT_TRUE(store.GetView(c).wide);
  EXPECT_EQ(store.Get(a), cyrillic);
  EXPECT_EQ(store.Get(b), greek);
  EXPECT_EQ(store.Get(c), surrogates);
  EXPECT_EQ(store.Get(empty), u"");
  EXPECT_EQ(store.GetView(a).At(0), u'П');
  EXPECT_EQ(store.GetView(b).At(0), u'Ω');
}

// Every character up to the code page's highest, in each lane of a group of eight and in the
// tail after the groups, among Cyrillic and ASCII: narrow exactly when the code page holds it,
// and read back as it was given.
TEST(TextStore, NarrowsEveryCodePageCharacterWhereverItStands) {
  TextStore store;
  const std::u16string around = u"Срок до 12.05.2024";  // 18 characters
  for (char32_t c = 1; c <= platform::cp1251::kHighestMapped + 1; ++c) {
    for (const std::size_t at : {0, 5, 7, 8, 15, 16, 17}) {
      std::u16string text = around;
      text[at] = static_cast<char16_t>(c);
      const std::uint32_t id = store.Add(text);
      const TextStore::View view = store.GetView(id);
      ASSERT_EQ(view.wide, platform::cp1251::FromUnicode(c) < 0)
          << std::hex << static_cast<std::uint32_t>(c) << " at " << at;
      ASSERT_EQ(store.Get(id), text) << std::hex << static_cast<std::uint32_t>(c) << " at " << at;
    }
  }
}

TEST(TextStore, MeasuresTheLongestLine) {
  const struct {
    std::u16string text;
    std::size_t longest;
  } cases[] = {
      {u"", 0},
      {u"\r\n", 0},
      {u"Входящ", 6},
      {u"1234567\r\n123456789012", 12},               // the longest line last, across a group
      {u"12345678\n1", 8},                            // a break first in a group
      {u"1234567\n12345678901234567\n", 17},          // a break last in a group, one at the end
      {u"ab\rcd\ref\ngh\n\n\nijklmnopqrstuvwx", 16},  // several in one group, then a long tail
      {u"Ω\nΩΩΩ", 3},                                 // a wide text
  };
  TextStore store;
  for (const auto& c : cases)
    EXPECT_EQ(store.LongestLine(store.Add(c.text)), c.longest) << platform::WideToUtf8(c.text);
}

TEST(TextStore, CutsTextsToTheCellLimitWithoutSplittingAPair) {
  TextStore store;
  const std::u16string long_text(40000, u'ж');
  EXPECT_EQ(store.Length(store.Add(long_text)), kMaxTextLength);
  EXPECT_EQ(store.Length(store.Add(long_text.substr(0, kMaxTextLength))), kMaxTextLength);

  // A pair whose first half is the limit's last unit goes whole.
  std::u16string paired(kMaxTextLength - 1, u'x');
  paired += u"\U0001F600";
  const std::uint32_t id = store.Add(paired);
  EXPECT_EQ(store.Length(id), kMaxTextLength - 1);
  EXPECT_EQ(store.Get(id), paired.substr(0, kMaxTextLength - 1));
}

// `base` followed by the digits of `n`: texts that differ, as the store keeps each text once.
std::u16string Numbered(std::u16string base, int n) {
  for (const char c : std::to_string(n)) base += static_cast<char16_t>(c);
  return base;
}

TEST(TextStore, SpansBlocksAndCopiesWhole) {
  TextStore store;
  // Enough of the longest texts to fill several storage blocks.
  const std::u16string wide(kMaxTextLength - 2, u'Ω');
  const std::u16string narrow(kMaxTextLength - 2, u'ю');
  const auto text = [&](int i) { return Numbered(i % 2 ? wide : narrow, i); };
  for (int i = 0; i < 40; ++i) store.Add(text(i));
  const TextStore copy = store;
  for (std::uint32_t i = 0; i < 40; ++i) {
    ASSERT_EQ(store.Get(i), text(static_cast<int>(i))) << i;
    ASSERT_EQ(copy.Get(i), store.Get(i)) << i;
  }
  TextStore moved = std::move(store);
  EXPECT_EQ(moved.Get(39), text(39));
  EXPECT_EQ(moved.Add(text(38)), 38u);
  EXPECT_EQ(store.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from store is empty
  EXPECT_EQ(store.Get(store.Add(u"again")), u"again");
}

TEST(TextStore, EntriesSpanBlocksToo) {
  TextStore store;
  const auto text = [](int i) { return Numbered(i % 7 ? u"к" : u"Ω", i); };
  for (int i = 0; i < 70000; ++i) store.Add(text(i));
  EXPECT_EQ(store.size(), 70000u);
  EXPECT_EQ(store.Get(65535), text(65535));
  EXPECT_EQ(store.Get(65536), text(65536));
  EXPECT_EQ(store.Get(69999), text(69999));
  EXPECT_THROW(store.Get(70000), std::out_of_range);
}

TEST(TextStore, KeepsEachTextOnce) {
  TextStore store;
  const std::uint32_t a = store.Add(u"Просрочен");
  const std::uint32_t empty = store.Add(u"");
  const std::uint32_t wide = store.Add(u"Ω");
  // Texts that differ only in their form or length are different texts.
  const std::uint32_t others[] = {store.Add(u"Просроче"), store.Add(u"Просрочен "),
                                  store.Add(std::u16string(u"\0", 1)), store.Add(u"Ωx")};
  // Equal texts, however many, get the first one's id; also after the index has grown and when
  // they come cut to the cell limit.
  for (int i = 0; i < 5000; ++i) store.Add(Numbered(u"т", i));
  EXPECT_EQ(store.Add(u"Просрочен"), a);
  EXPECT_EQ(store.Add(u""), empty);
  EXPECT_EQ(store.Add(u"Ω"), wide);
  EXPECT_EQ(store.Add(Numbered(u"т", 4321)), store.Add(Numbered(u"т", 4321)));
  const std::uint32_t cut = store.Add(std::u16string(kMaxTextLength + 5, u'я'));
  EXPECT_EQ(store.Add(std::u16string(kMaxTextLength, u'я')), cut);
  EXPECT_EQ(store.size(), 3u + 4u + 5000u + 1u);
  for (const std::uint32_t id : others) EXPECT_NE(id, a);
  EXPECT_EQ(store.Get(others[2]), std::u16string(u"\0", 1));

  // The empty text is known as such, in copies and moved stores too.
  EXPECT_FALSE(TextStore().IsEmpty(0));
  const TextStore copy = store;
  TextStore copied(store);
  const TextStore moved(std::move(copied));
  for (const TextStore* s : std::initializer_list<const TextStore*>{&store, &copy, &moved}) {
    EXPECT_TRUE(s->IsEmpty(empty));
    EXPECT_FALSE(s->IsEmpty(others[2]));
    EXPECT_FALSE(s->IsEmpty(a));
  }
}

// AddAll against Add one by one: repeats within a group of the batch and across groups, texts
// stored before, an index that grows during the batch, texts over the cell limit.
TEST(TextStore, AddsARowOfTextsAsOneAfterAnother) {
  TextStore batched, single;
  std::vector<std::u16string> texts;
  texts.reserve(1502);
  for (int i = 0; i < 1500; ++i) texts.push_back(Numbered(i % 3 ? u"документ " : u"Ω ", i % 700));
  texts.push_back(std::u16string(kMaxTextLength + 5, u'ж'));
  texts.push_back(std::u16string(kMaxTextLength, u'ж'));
  for (int i = 0; i < 50; ++i) {
    batched.Add(texts[i]);
    single.Add(texts[i]);
  }
  std::vector<std::u16string_view> views(texts.begin(), texts.end());
  std::vector<std::uint32_t> ids(views.size());
  batched.AddAll(views, ids.data());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(ids[i], single.Add(texts[i])) << i;
    ASSERT_EQ(batched.Get(ids[i]), single.Get(ids[i])) << i;
  }
  EXPECT_EQ(batched.size(), single.size());
}

// A store that deflates every block but the one being written reads its texts back whole: a
// text that straddles frames, one that ends its block, wide ones, and the recurring ones that
// are copied back; through GetView, Get, a Reader in id order and out of it, and a copy.
TEST(TextStore, ReadsDeflatedBlocksBack) {
  TextStore store(0);
  std::vector<std::u16string> texts;
  for (int i = 0; texts.size() < 400; ++i) {
    // Lengths from short to longer than a frame, so that texts cross frame and block ends.
    std::u16string text = Numbered(i % 5 == 0 ? u"Ω€" : u"Писмо ", i);
    text.append(static_cast<std::size_t>(i * 2731 % 24000), static_cast<char16_t>(u'а' + i % 30));
    if (i % 9 == 0) text += u"\r\nред";
    texts.push_back(text);
    ASSERT_EQ(store.Add(text), texts.size() - 1);
  }
  ASSERT_GT(texts.size() * 12000, std::size_t{4} << 20);  // several blocks
  const auto id = [](std::size_t i) { return static_cast<std::uint32_t>(i); };
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(store.Get(id(i)), texts[i]) << i;
  TextStore::Reader reader(store);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const TextStore::View v = reader.Get(id(i));
    ASSERT_EQ(v.length, texts[i].size()) << i;
    ASSERT_EQ(v.At(v.length - 1), texts[i].back()) << i;
  }
  for (std::size_t i = texts.size(); i-- > 0;) ASSERT_EQ(store.Get(id(i)), texts[i]) << i;
  EXPECT_EQ(store.LongestLine(0), texts[0].find(u'\r'));
  EXPECT_EQ(store.LongestLine(1), texts[1].size());

  // Added again: the same ids, also once copied back, and the texts unchanged.
  for (std::size_t i = 0; i < texts.size(); i += 7) ASSERT_EQ(store.Add(texts[i]), id(i));
  for (std::size_t i = 0; i < texts.size(); i += 7) ASSERT_EQ(store.Add(texts[i]), id(i));
  EXPECT_EQ(store.size(), texts.size());
  const TextStore copy = store;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(store.Get(id(i)), texts[i]) << i;
    ASSERT_EQ(copy.Get(id(i)), texts[i]) << i;
  }
  // A text that differs from a deflated one only in its last character is another text.
  std::u16string other = texts[3];
  other.back() = u'я';
  EXPECT_EQ(store.Add(other), texts.size());
}

}  // namespace
}  // namespace sheets
