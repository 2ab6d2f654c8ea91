// The engine's workbook object: the open workbook's model, its file, its event connections and
// its closing. The objects of its sheets hold a reference to it and reach the model through it,
// so that after the workbook has closed they raise instead of touching freed memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "export/excel.h"
#include "sheets/grid.h"
#include "sheets/model.h"
#include "sheets/style_change.h"
#include "sheets/text_pipeline.h"

namespace sheets {

using platform::ComPtr;

class WorkbookObject;

// The first thing every automation member of the engine does: carries out a close request that
// a user posted (platform/messages.h), unless one is being carried out already.
void BeginCall();

// Is told when one of its workbooks has closed (the application, which lists them).
class WorkbookOwner {
 public:
  virtual void WorkbookClosed(WorkbookObject* book) = 0;

 protected:
  ~WorkbookOwner() = default;
};

// The engine's own view of a workbook: its model, for tests in the same process.
class ModelSource : public platform::IUnknown {
 public:
  static constexpr platform::GUID IID =
      platform::MakeGuid("{5E0C1A2B-7D3F-4B6A-9C81-2F4E6D8A0B11}");
  // Raises when the workbook has closed.
  virtual const Book& Model() = 0;

 protected:
  ~ModelSource() = default;
};

// What an open workbook holds. It does not move: the style editor refers to the book's table.
struct OpenBook {
  Book book;
  StyleEditor styles{book.styles};
  std::unordered_map<std::string, std::uint32_t> format_ids;  // Book::number_formats by code
  // Reused by array writes, so they allocate nothing per row.
  std::vector<CellValue> row_values;
  std::vector<std::u16string_view> row_texts;
  std::vector<std::uint32_t> row_text_ids;
  std::vector<std::pair<std::uint32_t, ComPtr<excel::WorkbookEvents>>> sinks;  // by cookie
  std::uint32_t next_cookie = 1;
  // The book's texts stored on a thread of their own (see TextAhead), once a row was written.
  std::unique_ptr<TextPipeline> text_ahead;
  bool text_ahead_tried = false;

  OpenBook();
  ~OpenBook();
  // The pipeline for the texts of the rows being written, made the first time it is asked for;
  // nullptr when TextPipeline::Wanted says no.
  TextPipeline* TextAhead();
  OpenBook(const OpenBook&) = delete;
  OpenBook& operator=(const OpenBook&) = delete;
  // The index of a number format code, added when new.
  std::uint32_t FormatId(const std::string& code);
};

class WorkbookObject final : public platform::ComObject<excel::Workbook, ModelSource> {
 public:
  // A new workbook of one empty worksheet, named `name` until it is saved.
  WorkbookObject(WorkbookOwner* owner, std::string name);

  platform::WideString Name() override;
  platform::WideString FullName(excel::Lcid lcid) override;
  bool Saved(excel::Lcid lcid) override;
  ComPtr<excel::Worksheets> Worksheets() override;
  void SaveAs(const platform::WideString& filename, std::int32_t access_mode,
              excel::Lcid lcid) override;
  void Save(excel::Lcid lcid) override;
  void Close(bool save_changes, excel::Lcid lcid) override;
  std::uint32_t Advise(const ComPtr<excel::WorkbookEvents>& sink) override;
  void Unadvise(std::uint32_t cookie) override;
  const Book& Model() override;

  // For the objects of its sheets, whose members call BeginCall first: the open workbook, or an
  // error when it has closed. Edit also marks the workbook changed. Both settle the texts being
  // stored (TextPipeline::Settle), so that every cell holds its text's id.
  const OpenBook& Read();
  OpenBook& Edit();
  // Edit for what changes cells without reading their texts or the text store (values written
  // through OpenBook::TextAhead, styles, heights): texts may still be being stored.
  OpenBook& EditCells();
  // Raises when the workbook has closed.
  void CheckOpen();

  // A user closes the workbook: BeforeClose goes to each connected sink in turn, one Cancel flag
  // passing from sink to sink; unless it ends set, the workbook closes without saving. Sinks
  // may disconnect, save or close the workbook from their handler.
  void CloseByUser();
  // Closes at once without saving.
  void Discard();
  // The name, UTF-8, without the user-close check of Name().
  const std::string& name() const { return name_; }

 private:
  OpenBook& Open();
  void Write(const std::string& path);

  WorkbookOwner* owner_;
  std::string name_;  // UTF-8
  std::string path_;  // the system's name of the file (platform::SystemFileName), empty until the
                      // first save
  bool saved_ = true;
  std::unique_ptr<OpenBook> open_;  // null once closed
};

}  // namespace sheets
