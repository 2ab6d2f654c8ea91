/*
 * Checks the in-memory data set and the event type its fields use for display text. Documents()
 * builds a fresh two-row set for each test that needs one, and the tests look up fields, walk the
 * rows and convert values. The Method tests bind handlers to OnGetText, which DisplayText then
 * runs, and compare events by function and receiver.
 */
#include "platform/db.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "platform/memdataset.h"

namespace platform {
namespace {

// The second row has an empty date and an ISO date kept as text, so that the tests reach both the
// null case and the conversion from text to date.
std::unique_ptr<TMemDataSet> Documents() {
  auto ds =
      std::make_unique<TMemDataSet>(std::vector<TFieldDef>{{"doc_id", TFieldType::ftInteger},
                                                           {"doc_dtEnd", TFieldType::ftDate},
                                                           {"Относно"_cp, TFieldType::ftString}});
  ds->AppendRecord({std::int64_t{7}, EncodeDate(2024, 3, 5), AnsiString("първо"_cp)});
  ds->AppendRecord({std::int64_t{8}, std::monostate{}, AnsiString("2024-01-02")});
  return ds;
}

TEST(DataSet, FindsFieldsIgnoringCase) {
  const auto documents = Documents();
  TMemDataSet& ds = *documents;
  ASSERT_NE(ds.FindField("DOC_DTEND"), nullptr);
  EXPECT_EQ(ds.FindField("doc_dtend")->Index(), 1);
  EXPECT_EQ(ds.FindField("оТНОСНО"_cp), &ds.Fields(2));
  // Only case is ignored: a trailing blank makes it another name.
  EXPECT_EQ(ds.FindField("doc_dtend "), nullptr);
  EXPECT_EQ(&ds.FieldByName("Doc_Id"), &ds.Fields(0));
  // Caught by hand instead of with EXPECT_THROW so that the message can be read. FAIL() ends the
  // test if nothing is thrown.
  try {
    ds.FieldByName("doc_dtClose");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), AnsiString("Field 'doc_dtClose' not found"));
    EXPECT_STREQ(e.what(), "Field 'doc_dtClose' not found");
  }
}

TEST(DataSet, WalksAndReadsValues) {
  const auto documents = Documents();
  TMemDataSet& ds = *documents;
  ds.First();
  EXPECT_FALSE(ds.Eof());
  EXPECT_EQ(ds.Fields(0).AsString(), AnsiString("7"));
  EXPECT_EQ(ds.Fields(1).DisplayText(), AnsiString("05.03.2024"));
  ds.Next();
  EXPECT_TRUE(ds.Fields(1).IsNull());
  EXPECT_EQ(ds.Fields(1).AsDateTime().Value(), 0);  // an empty date is the zero date
  EXPECT_EQ(ds.Fields(2).AsDateTime(), EncodeDate(2024, 1, 2));
  ds.Next();
  // Eof turns true only when Next() moves past the last row: of the two rows here, the second was
  // still readable after the first Next().
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.RecordCount(), 2);
  ds.First();
  EXPECT_THROW(ds.Fields(2).AsDateTime(), EDatabaseError);  // "първо" is no date
}

TEST(DataSet, ControlsCountUp) {
  const auto documents = Documents();
  TMemDataSet& ds = *documents;
  ds.DisableControls();
  ds.DisableControls();
  // The calls nest: two disables and one enable leave a count of 1, so the controls are still
  // disabled.
  ds.EnableControls();
  EXPECT_TRUE(ds.ControlsDisabled());
  ds.EnableControls();
  EXPECT_EQ(ds.DisabledCount(), 0);
}

struct Receiver : TObject {
  AnsiString prefix;
  int calls = 0;
  void Handle(TField* sender, AnsiString& text, bool display) {
    ++calls;
    // Reads AsString() because DisplayText() would run this handler again without end.
    // DisplayText() passes display as true, so the value 7 with the prefix "#" becomes "#7!".
    text = prefix + sender->AsString() + (display ? "!" : "?");
  }
  void Other(TField*, AnsiString& text, bool) { text = "other"; }
};

void ClassLevel(TField*, AnsiString& text, bool) { text = "class"; }
constexpr TMetaClass kSomeClass{"TSomeClass"};
constexpr TMetaClass kOtherClass{"TOtherClass"};

TEST(Method, DisplayTextRunsTheHandler) {
  const auto documents = Documents();
  TMemDataSet& ds = *documents;
  ds.First();
  Receiver r;
  r.prefix = "#";
  // The event keeps the address of r, so r has to live for as long as the handler is bound.
  ds.Fields(0).OnGetText = TFieldGetTextEvent::Bind<&Receiver::Handle>(&r);
  EXPECT_EQ(ds.Fields(0).DisplayText(), AnsiString("#7!"));
  EXPECT_EQ(r.calls, 1);
  ds.Fields(0).OnGetText = TFieldGetTextEvent::BindClass<&ClassLevel>(&kSomeClass);
  EXPECT_EQ(ds.Fields(0).DisplayText(), AnsiString("class"));
  ds.Fields(0).OnGetText = {};
  EXPECT_EQ(ds.Fields(0).DisplayText(), AnsiString("7"));
}

TEST(Method, IdentityIsOperationAndReceiver) {
  Receiver a, b;
  const auto a_handle = TFieldGetTextEvent::Bind<&Receiver::Handle>(&a);
  EXPECT_EQ(a_handle, TFieldGetTextEvent::Bind<&Receiver::Handle>(&a));
  EXPECT_FALSE(a_handle == TFieldGetTextEvent::Bind<&Receiver::Handle>(&b));
  EXPECT_FALSE(a_handle == TFieldGetTextEvent::Bind<&Receiver::Other>(&a));
  const auto cls = TFieldGetTextEvent::BindClass<&ClassLevel>(&kSomeClass);
  EXPECT_EQ(cls.Data(), &kSomeClass);
  // The same function bound to another class is another event, because the class address takes the
  // receiver's place in the comparison.
  EXPECT_FALSE(cls == TFieldGetTextEvent::BindClass<&ClassLevel>(&kOtherClass));
  EXPECT_FALSE(TFieldGetTextEvent().Assigned());
  EXPECT_EQ(TFieldGetTextEvent(), TFieldGetTextEvent());
}

}  // namespace
}  // namespace platform
