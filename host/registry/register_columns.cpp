/*
 * Checks which of the register's columns the documents dataset has, and words the consequences for
 * the user. FindRegisterColumns does the lookups; RegisterRefusal and MissingColumnsNotice work
 * from its result alone. The first gives a text only when no sheet column was found, the second
 * tells what the sheet lacks.
 */
#include "host/registry/register_columns.h"

#include "host/registry/i18n.h"

namespace host {
namespace {

std::string Listed(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

}  // namespace

RegisterColumns FindRegisterColumns(const platform::TDataSet& documents) {
  RegisterColumns columns;
  const auto has = [&](const char* name) {
    return documents.FindField(platform::Utf8ToAnsi(name)) != nullptr;
  };
  // Both lists keep the order of kRegisterSheetColumns, on which the test of shown.front() in
  // MissingColumnsNotice rests.
  for (const char* name : kRegisterSheetColumns)
    (has(name) ? columns.shown : columns.missing).emplace_back(name);
  const bool closing = has(kRegisterClosingColumn);
  if (!closing) columns.missing.emplace_back(kRegisterClosingColumn);
  // Colouring needs both dates, so the lack of either one turns it off.
  columns.coloured = closing && has("doc_dtEnd");
  return columns;
}

std::string RegisterRefusal(const RegisterColumns& columns) {
  if (!columns.shown.empty()) return "";
  return Fill(Tr("the documents have none of the columns that the register shows: {} (names "
                 "match without regard to case)"),
              {Listed({std::begin(kRegisterSheetColumns), std::end(kRegisterSheetColumns)})});
}

std::vector<std::string> MissingColumnsNotice(const RegisterColumns& columns) {
  std::vector<std::string> lines;
  std::vector<std::string> not_shown;
  // The closing column is passed over here because its absence costs the colours, which are told
  // below.
  for (const std::string& name : columns.missing)
    if (name != kRegisterClosingColumn) not_shown.push_back(name);
  if (!not_shown.empty())
    lines.push_back(
        Fill(TrN("the documents have no {}: the sheet is without its column",
                 "the documents have no {}: the sheet is without their columns", not_shown.size()),
             {Listed(not_shown)}));
  if (!columns.coloured) {
    std::vector<std::string> dates;
    for (const std::string& name : columns.missing)
      if (name == "doc_dtEnd" || name == kRegisterClosingColumn) dates.push_back(name);
    // As shown keeps the sheet's order, its front is the first sheet column exactly when that
    // column was found; the test for empty must come before front().
    const bool numbered =
        !columns.shown.empty() && columns.shown.front() == kRegisterSheetColumns[0];
    lines.push_back(Fill(numbered ? Tr("without {} the rows are not coloured, and column A shows "
                                       "1 on every row")
                                  : Tr("without {} the rows are not coloured"),
                         {Listed(dates)}));
  }
  return lines;
}

}  // namespace host
