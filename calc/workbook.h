// The bridge's workbook object: an office spreadsheet document, its file, its event connections
// and its closing. The user may close the document in the office at any time; while the surface
// has sinks on it, that close is held back on the office's thread and delivered on docreg's.
#pragma once

#include <com/sun/star/awt/XWindow.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/util/XCloseListener.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calc/values.h"
#include "export/excel.h"

namespace calc {

using css::uno::Reference;
using platform::ComPtr;

// What the office's threads and docreg's thread share about one workbook.
struct CloseState;

class WorkbookObject final : public platform::ComObject<excel::Workbook> {
 public:
  // `ours`: made by this application (Workbooks.Add), not a document the user had open.
  WorkbookObject(const Reference<css::frame::XModel>& model, bool ours);
  ~WorkbookObject() override;

  const Reference<css::frame::XModel>& model() const { return model_; }
  bool ours() const { return ours_; }
  bool closed();
  // True once for each user's close that was held back.
  bool TakePending();

  platform::WideString Name() override;
  platform::WideString FullName(excel::Lcid) override;
  bool Saved(excel::Lcid) override;
  ComPtr<excel::Worksheets> Worksheets() override;
  void SaveAs(const platform::WideString& filename, std::int32_t, excel::Lcid) override;
  void Save(excel::Lcid) override;
  void Close(bool save_changes, excel::Lcid) override;
  std::uint32_t Advise(const ComPtr<excel::WorkbookEvents>& sink) override;
  void Unadvise(std::uint32_t cookie) override;

  // A user's close that was held back: BeforeClose to every sink on this thread; unless one of
  // them cancels or has closed the workbook, it closes as the user asked, without saving (with
  // alerts off nobody is asked, and a close never writes a file that nobody asked for).
  void DeliverUserClose();

  // The number format key of `format` in this workbook, added when the workbook lacks it; and
  // the format of a key.
  sal_Int32 FormatKey(const platform::WideString& format);
  platform::WideString FormatText(sal_Int32 key);

  // The document's window; empty when it has none.
  Reference<css::awt::XWindow> Window();

  // The split that the window's FreezePanes freezes at, in rows and columns.
  std::int32_t split_row = 0;
  std::int32_t split_column = 0;

 private:
  void CloseNow();
  void RemoveListener();

  Reference<css::frame::XModel> model_;
  bool ours_;
  std::shared_ptr<CloseState> state_;
  Reference<css::util::XCloseListener> listener_;
  std::vector<std::pair<std::uint32_t, ComPtr<excel::WorkbookEvents>>> sinks_;
  std::uint32_t next_cookie_ = 0;
  std::map<platform::WideString, sal_Int32> format_keys_;
};

// Whether the office has held back a user's close of any workbook since the last Take (set on
// the office's threads).
bool UserClosesHeldBack();
bool TakeUserClosesHeldBack();

// Tells the running application that `book` has closed, so that it leaves its list
// (application.cpp).
void WorkbookClosed(WorkbookObject* book);

}  // namespace calc
