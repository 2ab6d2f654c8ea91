// Data access as host and plug-in share it: a dataset of records with named, typed fields, walked
// from the first record to the end, and the host's query service that runs further SQL for the
// plug-in. The host derives its datasets from these classes; the plug-in uses them in place.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/datetime.h"
#include "platform/method.h"
#include "platform/object.h"
#include "platform/strings.h"

namespace platform {

enum class TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftAutoInc,
  ftMemo,
  ftFixedChar,
  ftWideString,
  ftLargeint,
};

class TField;
class TDataSet;

// The field text event: asked for the text of `Sender`, the handler sets `Text` whole.
// `DisplayText` tells a display text (true) from an editing text (false).
using TFieldGetTextEvent = TMethod<void(TField* Sender, AnsiString& Text, bool DisplayText)>;

// One column of a dataset, read on the dataset's current record.
class TField : public TObject {
 public:
  ~TField() override;

  const AnsiString& FieldName() const { return name_; }
  // Position in the dataset's Fields.
  int Index() const { return index_; }
  TFieldType DataType() const { return type_; }

  // The text a reader sees: OnGetText's answer when a handler is set (asked with DisplayText
  // true), else the field's own text for its type.
  AnsiString DisplayText();

  // The value as text; the empty text when the value is empty.
  virtual AnsiString AsString() = 0;
  // The value as a date-time; 0 (30.12.1899) when empty. Raises EDatabaseError when the value is
  // no date.
  virtual TDateTime AsDateTime() = 0;
  // True when the field has no value on the current record.
  virtual bool IsNull() = 0;

  // Asked for the field's text when set; read, replaced and written back by whoever needs to.
  TFieldGetTextEvent OnGetText;

 protected:
  TField(AnsiString name, TFieldType type);

  // The field's own display text: dates as dd.mm.yyyy (date-times with hh:nn:ss when not at
  // midnight), everything else as AsString.
  virtual AnsiString GetDisplayText();

 private:
  friend class TDataSet;
  AnsiString name_;
  TFieldType type_;
  int index_ = -1;
};

// A set of records with a current record. Fields keep their positions while the dataset exists.
class TDataSet : public TObject {
 public:
  ~TDataSet() override;

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  // The field at a position, 0 .. FieldCount() - 1; any other position raises EDatabaseError.
  // Inline: the export asks for fields by position for every cell and task.
  TField& Fields(int index) const {
    if (static_cast<std::size_t>(index) >= fields_.size()) RaiseIndexOutOfRange(index);
    return *fields_[static_cast<std::size_t>(index)];
  }
  // The field whose name equals `name` ignoring case; nullptr when there is none.
  TField* FindField(AnsiStringView name) const;
  // As FindField, but an absent name raises EDatabaseError "Field '<name>' not found".
  TField& FieldByName(AnsiStringView name) const;

  // Moves to the first record; Eof() is true at once when there is none.
  virtual void First() = 0;
  // Moves to the next record; past the last one Eof() becomes true.
  virtual void Next() = 0;
  virtual bool Eof() const = 0;
  // The number of records.
  virtual int RecordCount() = 0;

  // Controls bound to the dataset are not refreshed while the count is above zero; calls pair up.
  void DisableControls() { ++disabled_; }
  void EnableControls() {
    if (disabled_ > 0) --disabled_;
  }
  int DisabledCount() const { return disabled_; }
  bool ControlsDisabled() const { return disabled_ > 0; }

  // An object the owner attaches: for the host's datasets, its query service.
  TObject* Tag() const { return tag_; }
  void SetTag(TObject* tag) { tag_ = tag; }

 protected:
  TDataSet() = default;
  [[noreturn]] static void RaiseIndexOutOfRange(int index);
  // Appends a field; it takes the next position.
  TField& AddField(std::unique_ptr<TField> field);

 private:
  std::vector<std::unique_ptr<TField>> fields_;
  int disabled_ = 0;
  TObject* tag_ = nullptr;
};

// The host's service that runs SQL for the plug-in and hands back the result by name.
class TQueryService : public TObject {
 public:
  ~TQueryService() override;

  // Runs `sql` and returns its result positioned on the first row, fields in the order of the
  // select list. The service owns the result; it stays valid until CloseQuery(name).
  virtual TDataSet* OpenQuery(const AnsiString& name, const AnsiString& sql, int flag) = 0;
  // Releases the result opened under `name`.
  virtual void CloseQuery(const AnsiString& name) = 0;
};

}  // namespace platform
