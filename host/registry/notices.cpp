/*
 * Counts what went wrong during an export and turns the totals into lines for the user.
 * CountReplaced works while documents are read; Lines changes nothing, so it can be called
 * repeatedly.
 */
#include "host/registry/notices.h"

#include "host/registry/i18n.h"

namespace host {

void Notices::CountReplaced(std::size_t characters, const std::string& where) {
  if (characters == 0) return;
  // Tested before the count grows, so only the first place is kept: document 3 with "the title"
  // gives "document 3, the title" in English.
  if (replaced_ == 0)
    first_replaced_ =
        document_ > 0 ? Fill(Tr("document {}, {}"), {std::to_string(document_), where}) : where;
  replaced_ += characters;
}

std::vector<std::string> Notices::Lines(bool with_failures, bool errors_only) const {
  std::vector<std::string> lines;
  // The count as the language's plural forms choose the words.
  const auto counted = [&](std::size_t n, const char* pattern,
                           std::initializer_list<std::string_view> rest) {
    // The number fills the first "{}", the rest the others, in order.
    const std::string filled = Fill(pattern, {std::to_string(n)});
    // The first Fill had a single value, so it left the second "{}" in place for this one.
    lines.push_back("docreg: " + Fill(filled, rest));
  };
  if (!errors_only && replaced_ > 0)
    counted(replaced_,
            TrN("{} character that Windows-1251 lacks was replaced by \"?\", in {}",
                "{} characters that Windows-1251 lacks were replaced by \"?\", the first in {}",
                replaced_),
            {first_replaced_});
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
  return lines;
}

}  // namespace host
