#include "platform/strings.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

AnsiString AllBytes() {
  AnsiString all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all;
}

TEST(CodePage, EveryByteRoundTripsThroughUtf8AndUtf16) {
  const AnsiString all = AllBytes();
  std::size_t replaced = 0;
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all), &replaced), all);
  EXPECT_EQ(WideToAnsi(AnsiToWide(all), &replaced), all);
  EXPECT_EQ(replaced, 0u);
  // Distinct bytes are distinct characters: no two bytes share a code point.
  const WideString wide = AnsiToWide(all);
  for (std::size_t i = 0; i < wide.size(); ++i)
    for (std::size_t k = i + 1; k < wide.size(); ++k) ASSERT_NE(wide[i], wide[k]) << i << " " << k;
}

TEST(CodePage, Utf16LeBytesAreTheUnitsOfTheWideForm) {
  // Every byte (groups of sixteen with and without bytes that need the table), and a run of
  // letters and blanks whose length leaves a tail; written at an odd address, as a record's
  // bytes lie, with nothing written past the end.
  AnsiString letters;
  for (int i = 0; i < 35; ++i) letters += static_cast<char>(i % 7 == 6 ? ' ' : 0xC0 + i);
  for (const AnsiString& text : {AllBytes(), letters}) {
    std::vector<unsigned char> out(2 * text.size() + 2, 0xEE);
    AnsiToUtf16Le(text, out.data() + 1);
    const WideString wide = AnsiToWide(text);
    for (std::size_t i = 0; i < wide.size(); ++i)
      ASSERT_EQ(out[1 + 2 * i] | out[2 + 2 * i] << 8, wide[i]) << i;
    EXPECT_EQ(out.front(), 0xEE);
    EXPECT_EQ(out.back(), 0xEE);
  }
}

TEST(CodePage, KnownCharacters) {
  struct Case {
    unsigned char byte;
    const char* utf8;
  } cases[] = {
      {0x41, "A"}, {0xC0, "А"}, {0xFF, "я"}, {0xA8, "Ё"}, {0xB8, "ё"},        {0xB9, "№"},
      {0x88, "€"}, {0x96, "–"}, {0xA5, "Ґ"}, {0xB4, "ґ"}, {0x98, "\xC2\x98"}, {0xA0, "\xC2\xA0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnsiToUtf8(AnsiString(1, static_cast<char>(c.byte))), c.utf8) << int(c.byte);
    EXPECT_EQ(Utf8ToAnsi(c.utf8), AnsiString(1, static_cast<char>(c.byte))) << c.utf8;
  }
}

TEST(CodePage, CharactersOutsideBecomeQuestionMarksAndAreCounted) {
  struct Case {
    const char* utf8;
    const char* ansi;
    std::size_t replaced;
  } cases[] = {
      {"Grüße", "Gr??e", 2}, {"日本", "??", 2},
      {"a😀b", "a?b", 1},      // one character outside the basic plane
      {"x\xFFy", "x?y", 1},   // a byte that begins nothing
      {"\xD0", "?", 1},       // a sequence cut short
      {"\xC0\x80", "??", 2},  // an overlong form is two bad units
      {"?", "?", 0},          // a real question mark is not counted
  };
  for (const Case& c : cases) {
    std::size_t replaced = 0;
    EXPECT_EQ(Utf8ToAnsi(c.utf8, &replaced), AnsiString(c.ansi)) << c.utf8;
    EXPECT_EQ(replaced, c.replaced) << c.utf8;
    // Appended, the text before stays and the count goes on.
    AnsiString appended = "<";
    AppendUtf8ToAnsi(c.utf8, appended, &replaced);
    EXPECT_EQ(appended, "<" + AnsiString(c.ansi)) << c.utf8;
    EXPECT_EQ(replaced, 2 * c.replaced) << c.utf8;
  }
  std::size_t replaced = 0;
  const char16_t lone_surrogate[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(WideToAnsi(lone_surrogate, &replaced), AnsiString("a?b"));
  EXPECT_EQ(WideToUtf8(lone_surrogate), "a?b");
  EXPECT_EQ(replaced, 1u);
}

TEST(CodePage, LongTextsOfCharactersOfEveryWidth) {
  // One, two, three and four bytes of UTF-8 each; the last is outside the code page.
  std::string utf8;
  AnsiString ansi;
  for (int i = 0; i < 300; ++i) {
    utf8 +=
        "a"
        "Ж"
        "€"
        "😀";
    ansi += "aЖ€?"_cp.view();
  }
  std::size_t replaced = 0;
  EXPECT_EQ(Utf8ToAnsi(utf8, &replaced), ansi);
  EXPECT_EQ(replaced, 300u);
  const AnsiString back = Utf8ToAnsi(AnsiToUtf8(ansi));
  EXPECT_EQ(back, ansi);
  EXPECT_EQ(AnsiToUtf8(ansi).size(), 300u * (1 + 2 + 3 + 1));
}

TEST(CodePage, MixedWordsConvertAtEveryPlaceOfALongText) {
  // Words of letters and blanks, the registry's texts, with the other characters of the code
  // page among them, at every length and starting place: the conversion takes such texts sixteen
  // bytes at a time, and a letter may stand across two of them.
  std::uint32_t seed = 1;
  const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int length = 0; length < 70; ++length) {
    for (int trial = 0; trial < 20; ++trial) {
      AnsiString ansi;
      for (int i = 0; i < length; ++i) {
        const unsigned pick = next() % 16;
        ansi += static_cast<char>(pick < 10   ? 0xC0 + next() % 64  // А to я
                                  : pick < 13 ? ' '
                                  : pick < 15 ? 'a' + next() % 26
                                              : next() % 256);
      }
      std::size_t replaced = 0;
      ASSERT_EQ(Utf8ToAnsi(AnsiToUtf8(ansi), &replaced), ansi) << length << " " << trial;
      ASSERT_EQ(replaced, 0u);
    }
  }
  // A letter cut short or broken, at every place: its "?"s counted, the rest as it was.
  const std::string words = "Да се изиска допълнителна информация";
  const AnsiString words_cp = "Да се изиска допълнителна информация"_cp;
  struct Bad {
    const char* utf8;
    AnsiString ansi;
    std::size_t replaced;
  };
  const Bad bad[] = {{"\xD0", "?", 1},   {"\xD1", "?", 1},
                     {"\xD1 ", "? ", 1}, {"\xD0\xD0\xB0", AnsiString("?а"_cp), 1},
                     {"\xB0", "?", 1},   {"\xD1\xC0", "??", 2}};
  std::size_t letters = 0;  // the characters before `at`
  for (std::size_t at = 0; at <= words.size(); ++at) {
    if (at < words.size() && (static_cast<unsigned char>(words[at]) & 0xC0) == 0x80) continue;
    for (const Bad& b : bad) {
      std::size_t replaced = 0;
      ASSERT_EQ(Utf8ToAnsi(words.substr(0, at) + b.utf8 + words.substr(at), &replaced),
                words_cp.substr(0, letters) + b.ansi + words_cp.substr(letters))
          << at << " " << b.utf8;
      ASSERT_EQ(replaced, b.replaced);
    }
    ++letters;
  }
}

// The code page's text of `utf8` and its count of "?"s, a character at a time.
std::pair<AnsiString, std::size_t> ByCharacter(std::string_view utf8) {
  std::pair<AnsiString, std::size_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t code = DecodeUtf8(utf8, i);
    const int byte = code == kMalformedUtf8 ? -1 : cp1251::FromUnicode(code);
    out.first += byte < 0 ? '?' : static_cast<char>(byte);
    out.second += byte < 0;
  }
  return out;
}

// Both paths of the conversion, the vector one where this processor has it, over the same texts:
// each piece among ASCII, Cyrillic or both, at every place around one and two widths of the
// vector (sixteen bytes), so that a character stands across two blocks and in the last bytes.
TEST(CodePage, TheVectorAndThePortablePathConvertAlike) {
  const std::string pieces[] = {
      "",
      "doc_dtEnd 2025-01-03",                     // ASCII
      "Неизпълнени задачи",                       // А to я and a blank
      "ЁёЂђЃѓ Її Ґґ",                             // Cyrillic of the code page past А to я
      "Жалба от ул. „Атанасов“ № 71 – гр. Русе",  // mixed, with three-byte punctuation
      "Grüße ѝ 日本 😀",                           // characters the code page lacks
      "\xD0",                                     // a letter cut short
      "\xD1 \xD0\xD0\xB0",                        // a lead before a blank and another lead
      "\xB0\x80",                                 // continuations that follow nothing
      "\xE2\x80 \xF0\x9F\x98",                    // three and four bytes cut short
      "\xC0\x80\xED\xA0\x80\xFF",                 // overlong, a surrogate, a byte of no form
  };
  const std::string fills[] = {"a", "ж", " жa"};
  std::vector<Utf8ToAnsiPath> paths = {Utf8ToAnsiPath::kPortable};
  if (CanConvertBy(Utf8ToAnsiPath::kVector)) paths.push_back(Utf8ToAnsiPath::kVector);
  for (const std::string& piece : pieces) {
    for (const std::string& fill : fills) {
      for (int before = 0; before <= 34; ++before) {
        for (const int after : {0, 1, 15, 16, 17}) {
          std::string text;
          while (static_cast<int>(text.size()) < before) text += fill;
          text += piece;
          for (int i = 0; i < after; ++i) text += fill;
          const auto [expected, count] = ByCharacter(text);
          for (const Utf8ToAnsiPath path : paths) {
            // Appended after what the string held, whose count goes on.
            AnsiString out = "<";
            std::size_t replaced = 1;
            AppendUtf8ToAnsiBy(path, text, out, &replaced);
            ASSERT_EQ(out, "<" + expected) << static_cast<int>(path) << " " << text;
            ASSERT_EQ(replaced, 1 + count) << static_cast<int>(path) << " " << text;
          }
        }
      }
    }
  }
  if (paths.size() == 1) GTEST_SKIP() << "this processor has no SSE4.2: only the portable path ran";
}

TEST(CodePage, Utf8AndUtf16AgreeOutsideTheCodePage) {
  const std::string text = "Ж😀ü";
  EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text);
  EXPECT_EQ(Utf8ToWide(text).size(), 4u);  // the emoji is a surrogate pair
}

TEST(CodePage, LiteralIsMadeAtCompileTime) {
  constexpr const auto& text = "Просрочен!"_cp;
  static_assert(text.size == 10);
  static_assert(static_cast<unsigned char>(text.data[0]) == 0xCF);
  EXPECT_EQ(AnsiToUtf8(text), "Просрочен!");
  EXPECT_EQ(&"Просрочен!"_cp, &text);  // one object in constant data
  EXPECT_EQ(text.data[text.size], '\0');
}

TEST(CodePage, CaseConversion) {
  EXPECT_EQ(AnsiUpperCase(Utf8ToAnsi("az ёя ґђ ї 1.")), Utf8ToAnsi("AZ ЁЯ ҐЂ Ї 1."));
  EXPECT_EQ(AnsiLowerCase(Utf8ToAnsi("AZ ЁЯ ҐЂ Ї №")), Utf8ToAnsi("az ёя ґђ ї №"));
  // Every letter's upper case lowers back to it.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (AnsiUpperChar(c) != c) {
      EXPECT_EQ(AnsiLowerChar(AnsiUpperChar(c)), c) << b;
    }
  }
  EXPECT_TRUE(SameText("doc_dtEnd", "DOC_DTEND"));
  EXPECT_TRUE(SameText(Utf8ToAnsi("Срок"), Utf8ToAnsi("сРОК")));
  EXPECT_FALSE(SameText("doc_dtend", " doc_dtend"));
}

}  // namespace
}  // namespace platform
