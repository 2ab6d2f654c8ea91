/*
 * Gathers what went wrong during an export into running totals with a first example of each kind,
 * and words them as lines for the user. Each event becomes a text key that starts with its kind,
 * and seen_ lets a key count once until SetDocument changes the number and clears it. The number
 * must therefore be set before a document's values are read. Host failures also leave an "error"
 * key, by which CellTextFailed knows a message that comes back through a cell.
 */
#include "host/registry/notices.h"

#include "host/registry/i18n.h"

namespace host {
namespace {

// The A1 name of a column numbered from 1: A..Z, AA..
std::string ColumnLetters(std::int32_t column) {
  // There is no zero digit, so one is taken off before each division: 28 gives 27 % 26 = 1, "B",
  // then 27 / 26 = 1, "A", hence "AB". Zero or a negative column gives an empty text.
  std::string letters;
  for (; column > 0; column = (column - 1) / 26)
    letters.insert(letters.begin(), static_cast<char>('A' + (column - 1) % 26));
  return letters;
}

std::string Count(std::size_t n) { return Grouped(static_cast<std::int64_t>(n)); }

}  // namespace

void Notices::SetDocument(int number) {
  // A repeated call with the same number must keep seen_, or values read again would be counted
  // again.
  if (number == document_) return;
  document_ = number;
  seen_.clear();
}

bool Notices::FirstInDocument(std::string key) { return seen_.insert(std::move(key)).second; }

void Notices::CountReplaced(std::size_t characters, const std::string& where, int position) {
  // Zero is tested first, so that a reading without replacements does not use up the key of its
  // place.
  if (characters == 0 || !FirstInDocument("replaced\n" + where + '\n' + std::to_string(position)))
    return;
  // Tested before the addition below: the total is still zero only for the first place.
  if (replaced_ == 0)
    first_replaced_ =
        document_ > 0 ? Fill(Tr("document {}, {}"), {Grouped(document_), where}) : where;
  replaced_ += characters;
}

void Notices::NoteFailedRead(const platform::Exception& error, int position) {
  const std::string message = error.what();
  // Recorded without the position and whatever the result, for CellTextFailed, which knows only
  // the message.
  FirstInDocument("error\n" + message);
  if (FirstInDocument("read\n" + std::to_string(position) + '\n' + message)) reads_.Note(message);
}

void Notices::NoteFailedQuery(const platform::Exception& error, platform::AnsiStringView sql) {
  const std::string message = error.what();
  FirstInDocument("error\n" + message);
  // The key is the query's text alone: the same query failing again in this document is not
  // counted, even with another message.
  if (FirstInDocument("query\n" + std::string(sql.data(), sql.size()))) queries_.Note(message);
}

void Notices::CellTextFailed(std::int32_t /*row*/, std::int32_t column,
                             platform::AnsiStringView message) noexcept {
  // The method is noexcept, so an exception that left it would end the program.
  try {
    const std::string text = platform::AnsiToUtf8(message);
    // An error that the host raised, and counted, reached the cell through the plug-in.
    if (seen_.count("error\n" + text) > 0) return;
    // The row is not in the key: one message repeated down a column counts once a document.
    if (FirstInDocument("cell\n" + std::to_string(column) + '\n' + text)) reads_.Note(text);
  } catch (...) {
    // Out of memory: the cell itself still shows the error.
  }
}

void Notices::CellTextCut(std::int32_t row, std::int32_t column, std::size_t length,
                          std::size_t kept) noexcept {
  try {
    if (!FirstInDocument("cut\n" + std::to_string(row) + '\n' + std::to_string(column))) return;
    if (cuts_++ == 0) {
      first_cut_ = PlaceOf(row, column);
      first_cut_length_ = length;
      first_cut_kept_ = kept;
    }
    // The difference is unsigned, so kept must not exceed length; a text of 300 characters kept to
    // 255 adds 45.
    cut_characters_ += length - kept;
  } catch (...) {
    ++cuts_;  // counted all the same: the export must not pass for a success
  }
}

std::string Notices::PlaceOf(std::int32_t row, std::int32_t column) const {
  if (document_ <= 0) return Fill(Tr("cell {}"), {ColumnLetters(column) + std::to_string(row)});
  const std::string document = Grouped(document_);
  // Columns count from 1 and columns_ from 0; a column without a known name is told by its letters
  // alone.
  if (column < 1 || static_cast<std::size_t>(column) > columns_.size())
    return Fill(Tr("document {}, column {}"), {document, ColumnLetters(column)});
  return Fill(Tr("document {}, column {} ({})"),
              {document, ColumnLetters(column), columns_[static_cast<std::size_t>(column) - 1]});
}

std::vector<std::string> Notices::Lines(bool with_failures, bool errors_only) const {
  std::vector<std::string> lines;
  // The count as the language's plural forms choose the words.
  const auto counted = [&](std::size_t n, const char* pattern,
                           std::initializer_list<std::string_view> rest) {
    // The number fills the first "{}", the rest the others, in order.
    const std::string filled = Fill(pattern, {Count(n)});
    // Fill leaves a "{}" it has no value for, which is why a second pass can place the rest.
    // Inserted text is not scanned again, so braces within an error message stay as they are.
    lines.push_back("docreg: " + Fill(filled, rest));
  };
  if (!errors_only && replaced_ > 0)
    counted(replaced_,
            TrN("{} character that Windows-1251 lacks was replaced by \"?\", in {}",
                "{} characters that Windows-1251 lacks were replaced by \"?\", the first in {}",
                replaced_),
            {first_replaced_});
  // Without with_failures nothing below is told, so errors_only alone gives no lines.
  if (!with_failures) return lines;
  if (reads_.count > 0)
    counted(reads_.count,
            TrN("{} value could not be read: {}", "{} values could not be read; the first: {}",
                reads_.count),
            {reads_.first});
  if (queries_.count > 0)
    counted(queries_.count,
            TrN("{} query of the plug-in failed: {}",
                "{} queries of the plug-in failed; the first: {}", queries_.count),
            {queries_.first});
  // A single cut needs no total, as its kept and full lengths already tell the loss.
  if (cuts_ == 1)
    counted(cuts_,
            TrN("{} text was longer than a cell holds and was cut: {} kept {} of its {} "
                "characters",
                "{} texts were longer than a cell holds and were cut: {} kept {} of its {} "
                "characters",
                cuts_),
            {first_cut_, Count(first_cut_kept_), Count(first_cut_length_)});
  else if (cuts_ > 1)
    counted(cuts_,
            TrN("{} text was longer than a cell holds and was cut, losing {} characters in "
                "all; the first: {} kept {} of its {} characters",
                "{} texts were longer than a cell holds and were cut, losing {} characters in "
                "all; the first: {} kept {} of its {} characters",
                cuts_),
            {Count(cut_characters_), first_cut_, Count(first_cut_kept_), Count(first_cut_length_)});
  return lines;
}

}  // namespace host
