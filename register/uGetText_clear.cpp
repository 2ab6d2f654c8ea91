/*
 * Supplies stateless text handlers for dataset fields, one for dates and one for plain values, as
 * method references whose receiver is the class object, and installs a given handler on a field
 * found by name.
 */
#include "register/uGetText_clear.h"

#include "platform/datetime.h"

namespace drb {

const platform::TMetaClass tgetTextClass::ClassInfo{"tgetTextClass"};

bool tgetTextClass::SetGetText(platform::TDataSet* DataSet, platform::AnsiStringView name,
                               const platform::TFieldGetTextEvent& handler) {
  platform::TField* field = DataSet->FindField(name);
  if (!field) return false;
  field->OnGetText = handler;
  return true;
}

void tgetTextClass::GetDateText(platform::TField* Sender, platform::AnsiString& Text, bool) {
  // Null is tested first, so an empty date shows dashes and is never passed to the date formatter.
  if (Sender->IsNull())
    Text = "------";
  else
    Text = platform::FormatDateTime("dd.mm.yyyy", Sender->AsDateTime());
}

void tgetTextClass::GetPlainText(platform::TField* Sender, platform::AnsiString& Text, bool) {
  Text = Sender->AsString();
}

platform::TFieldGetTextEvent tgetTextClass::DateText() {
  return platform::TFieldGetTextEvent::BindClass<&tgetTextClass::GetDateText>(&ClassInfo);
}

platform::TFieldGetTextEvent tgetTextClass::PlainText() {
  return platform::TFieldGetTextEvent::BindClass<&tgetTextClass::GetPlainText>(&ClassInfo);
}

}  // namespace drb
