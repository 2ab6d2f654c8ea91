// The register edition's export: which fields of the document dataset become columns and under
// which captions, the edition's field texts (sequence numbers, dates, subjects, open tasks), the
// colouring of each row by its deadline state, and the legend below the table.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "export/uDM.h"
#include "platform/db.h"
#include "platform/object.h"

namespace drb {

// The caption list of the register edition: nine name=caption lines joined by CR LF.
extern const platform::AnsiStringView kCaptionList;

class tRBXlsExp : public platform::TObject {
 public:
  tRBXlsExp();
  ~tRBXlsExp() override;

  // Exports the documents of `DataSet` (its Tag is the host's query service) with `Title` (a
  // zero-terminated Windows-1251 text, or null for none) into a new workbook; `ResultText` is
  // emptied. Every field's own text handler is back, and the dataset's controls are enabled
  // again, when it returns, normally or with an error.
  void Export(platform::TDataSet* DataSet, std::int32_t Reserved, const char* Title,
              platform::AnsiString& ResultText);

  // The text of the sequence-number column: the running number, not the field's value.
  void GetSeqNoText(platform::TField* Sender, platform::AnsiString& Text, bool DisplayText);
  // The document's open tasks, one line each, read through the host's query service.
  void GetOpenTasksText(platform::TField* Sender, platform::AnsiString& Text, bool DisplayText);
  // Colours the row of the document just written by its deadline state and marks overdue rows.
  void ColorRow(const exporter::ComPtr<excel::Worksheet>& Worksheet, std::int32_t Row,
                platform::TDataSet* DataSet);
  // Writes the colour legend, the date-and-count line and the footer from row `Row` down.
  void WriteLegend(const exporter::ComPtr<excel::Worksheet>& Worksheet, std::int32_t Row,
                   platform::TDataSet* DataSet);

  // Makes the sheet ready to print and to filter once the legend stands below the `Row` - 4
  // data rows: A4 landscape, the caption row on every page, page numbers in the footer, the
  // captions frozen in view, a filter over the columns the rows use.
  void PrepareSheet(const exporter::ComPtr<excel::Worksheet>& Worksheet, std::int32_t Row,
                    platform::TDataSet* DataSet);

  // The running sequence number: the number of the row being written.
  std::int32_t SeqNo() const { return FSeqNo; }
  // How many handlers are saved; none outside Export.
  std::size_t SavedHandlerCount() const { return FSavedGetText.size(); }

 private:
  // Every field's handler as it stood when Export began, by field position; empty outside Export.
  std::vector<platform::TFieldGetTextEvent> FSavedGetText;
  std::int32_t FSeqNo = 0;
  platform::TDataSet* FDataSet = nullptr;
  std::unique_ptr<exporter::TDM> FModule;
};

}  // namespace drb
