// Field text handlers that need nothing but the field they are asked about, and the installer
// that puts a handler on a field by name. Class-level operations of a class without instances:
// the class itself is their receiver.
#pragma once

#include "platform/db.h"
#include "platform/object.h"

namespace drb {

class tgetTextClass {
 public:
  tgetTextClass() = delete;

  // The class as the receiver of its handlers.
  static const platform::TMetaClass ClassInfo;

  // Puts `handler` on the field named `name` (found ignoring case). False, and nothing changed,
  // when the dataset has no such field.
  static bool SetGetText(platform::TDataSet* DataSet, platform::AnsiStringView name,
                         const platform::TFieldGetTextEvent& handler);

  // The date as dd.mm.yyyy, or "------" when the field is empty.
  static void GetDateText(platform::TField* Sender, platform::AnsiString& Text, bool DisplayText);
  // The field's value as plain text.
  static void GetPlainText(platform::TField* Sender, platform::AnsiString& Text, bool DisplayText);

  // The handlers as method references with the class as receiver.
  static platform::TFieldGetTextEvent DateText();
  static platform::TFieldGetTextEvent PlainText();
};

}  // namespace drb
