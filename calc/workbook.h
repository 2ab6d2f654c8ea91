// The bridge's workbook object: an office spreadsheet document, its file, its event connections
// and its closing. The user may close the document in the office at any time; while the surface
// has sinks on it, that close is held back on the office's thread and delivered on docreg's.
//
// A workbook of a private office keeps a copy in docreg's own engine: each change goes to the
// office and then to the copy, so that when the office ends under the export, what was written
// survives it. The workbook then answers from the copy what the host's recovery asks (its name,
// whether it is saved) and saves the copy (SaveAs) as the recovery file.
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
#include "platform/exceptions.h"
#include "sheets/workbook.h"

namespace calc {

using css::uno::Reference;
using platform::ComPtr;

// What the office's threads and docreg's thread share about one workbook.
struct CloseState;

class WorkbookObject final : public platform::ComObject<excel::Workbook> {
 public:
  // `ours`: made by this application (Workbooks.Add), not a document the user had open. `copy`:
  // the engine's copy of it, or null.
  WorkbookObject(const Reference<css::frame::XModel>& model, bool ours,
                 ComPtr<sheets::WorkbookObject> copy = {});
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

  // The workbook's standard font (its Default cell style): its size, and the width of its digit
  // as Calc counts it when it writes a column's width into a file, in which the surface's widths
  // are counted (values.h). Measured in the office, since the digit depends on the fonts
  // installed there (Calibri, the bridge's standard font, is drawn with whatever the office puts
  // in its place).
  StandardFont Standard();

  // The document's window; empty when it has none.
  Reference<css::awt::XWindow> Window();

  // The engine's copy; null when there is none.
  const ComPtr<sheets::WorkbookObject>& copy() const { return copy_; }

  // After the office took a change: the same change, `change(*copy)`, to the copy's `copy` of the
  // object changed (when there is one). The copy's own refusals are dropped: the office's answer
  // is the surface's. Either way the workbook now holds a change that no save has written.
  template <typename T, typename F>
  void Mirror(const ComPtr<T>& copy, F&& change) {
    changed_ = true;
    if (!copy) return;
    try {
      change(*copy);
    } catch (const platform::Exception&) {
    }
  }
  // The copy's object that `make(*copy)` gives (a range of a copied sheet, its font, ...); null
  // when there is no `copy` or the engine refuses.
  template <typename T, typename U, typename F>
  static ComPtr<T> CopyOf(const ComPtr<U>& copy, F&& make) {
    if (!copy) return {};
    try {
      return make(*copy);
    } catch (const platform::Exception&) {
      return {};
    }
  }

  // The split that the window's FreezePanes freezes at, in rows and columns.
  std::int32_t split_row = 0;
  std::int32_t split_column = 0;

 private:
  void CloseNow();
  void RemoveListener();
  // The office is lost: the answers that the copy and what is known give.
  platform::WideString LostName(bool full);
  void SaveCopyAs(const platform::WideString& filename);
  // The workbook has closed: so does its copy, unsaved.
  void DropCopy();

  Reference<css::frame::XModel> model_;
  bool ours_;
  std::shared_ptr<CloseState> state_;
  Reference<css::util::XCloseListener> listener_;
  std::vector<std::pair<std::uint32_t, ComPtr<excel::WorkbookEvents>>> sinks_;
  std::uint32_t next_cookie_ = 0;
  std::map<platform::WideString, sal_Int32> format_keys_;
  // The name of the font that standard_ was measured in.
  rtl::OUString standard_name_;
  StandardFont standard_;
  ComPtr<sheets::WorkbookObject> copy_;
  std::string path_;      // the file the office last saved the workbook as, UTF-8 (its characters,
                          // not the system's bytes); empty for none
  bool changed_ = false;  // a change since the office's last save
};

// Whether the office has held back a user's close of any workbook since the last Take (set on
// the office's threads).
bool UserClosesHeldBack();
bool TakeUserClosesHeldBack();

// Tells the running application that `book` has closed, so that it leaves its list
// (application.cpp).
void WorkbookClosed(WorkbookObject* book);

}  // namespace calc
