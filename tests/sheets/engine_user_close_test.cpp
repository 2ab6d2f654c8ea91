// A user closing the workbook in front while a client works: the request waits for the client's
// next call, goes to the connected sinks as BeforeClose, and closes the workbook unless cancelled.
#include <functional>
#include <string>
#include <utility>

#include "platform/exceptions.h"
#include "tests/sheets/engine_fixture.h"

namespace sheets_test {
namespace {

using platform::EOleException;

class Sink final : public platform::ComObject<excel::WorkbookEvents> {
 public:
  explicit Sink(std::function<void(excel::WordBool&)> handler = {})
      : handler_(std::move(handler)) {}
  void BeforeClose(excel::WordBool& cancel) override {
    ++calls;
    seen_cancel = cancel;
    if (handler_) handler_(cancel);
  }
  int calls = 0;
  excel::WordBool seen_cancel = 0;

 private:
  std::function<void(excel::WordBool&)> handler_;
};

using UserCloseTest = EngineTest;

TEST_F(UserCloseTest, ClosesTheWorkbookInFrontAtTheNextCall) {
  const auto first = book;
  const auto first_sheet = sheet;
  NewBook();
  const auto second = book;

  platform::PostUserClose();
  EXPECT_TRUE(platform::UserClosePending()) << "nothing happens until a call";
  EXPECT_EQ(app->Workbooks()->Count(), 1) << "the call that takes the request sees its effect";
  EXPECT_FALSE(platform::UserClosePending());
  EXPECT_TRUE(app->ActiveWorkbook() == first);
  EXPECT_THROW(second->Name(), EOleException);
  EXPECT_TRUE(Writer().paths.empty()) << "a user's close does not save";

  // The call that brings the request proceeds on its own object: here the workbook that closes.
  platform::PostUserClose();
  EXPECT_THROW(first_sheet->Range(u"A1", u"A1"), EOleException);
  EXPECT_EQ(app->Workbooks()->Count(), 0);

  // With no workbook open a request is taken and does nothing.
  platform::PostUserClose();
  EXPECT_EQ(app->Workbooks()->Count(), 0);
  EXPECT_FALSE(platform::UserClosePending());
}

TEST_F(UserCloseTest, SinksSeeOneCancelFlagAndTheLastValueDecides) {
  const auto keeps = platform::MakeComObject<Sink>([](excel::WordBool& cancel) { cancel = -1; });
  const auto observes = platform::MakeComObject<Sink>();
  book->Advise(ComPtr<excel::WorkbookEvents>(keeps));
  const std::uint32_t cookie = book->Advise(ComPtr<excel::WorkbookEvents>(observes));

  platform::PostUserClose();
  Range("A1")->SetValue2(Text("still open"));
  EXPECT_EQ(TextOf("A1"), "still open");
  EXPECT_EQ(keeps->calls, 1);
  EXPECT_EQ(observes->calls, 1);
  EXPECT_EQ(observes->seen_cancel, -1) << "the flag passes from sink to sink";

  // A later sink that clears the flag lets the close go ahead.
  book->Unadvise(cookie);
  book->Advise(platform::MakeComObject<Sink>([](excel::WordBool& cancel) { cancel = 0; }));
  platform::PostUserClose();
  EXPECT_EQ(app->Workbooks()->Count(), 0);
}

TEST_F(UserCloseTest, HandlerMayUnadviseItselfSaveAndCloseTheWorkbook) {
  book->SaveAs(u"/tmp/run.xls", 0, 0);
  const auto other = book;
  NewBook();
  book->SaveAs(u"/tmp/front.xls", 0, 0);
  Range("A1")->SetValue2(Text("rows so far"));

  // Like an export's handler: disconnect, save and close; and a second request posted meanwhile
  // must wait, since requests are not taken inside a handler.
  std::uint32_t cookie = 0;
  bool nested_call_saw_it_open = false;
  auto handler = platform::MakeComObject<Sink>([&](excel::WordBool& cancel) {
    cancel = 0;
    book->Unadvise(cookie);
    platform::PostUserClose();
    nested_call_saw_it_open = book->Name() == u"front.xls";
    book->Save(0);
    book->Close(true, 0);
  });
  const auto later = platform::MakeComObject<Sink>();
  cookie = book->Advise(ComPtr<excel::WorkbookEvents>(handler));
  book->Advise(ComPtr<excel::WorkbookEvents>(later));
  // Only the workbook holds the handler now: it must live through its own Unadvise.
  handler.reset();

  platform::PostUserClose();
  EXPECT_EQ(other->Name(), u"run.xls");
  EXPECT_TRUE(platform::UserClosePending()) << "the request posted inside the handler waits";
  EXPECT_TRUE(nested_call_saw_it_open);
  EXPECT_EQ(Writer().paths, (std::vector<std::string>{"/tmp/run.xls", "/tmp/front.xls",
                                                      "/tmp/front.xls", "/tmp/front.xls"}));
  EXPECT_EQ(later->calls, 0) << "the workbook closed before its turn";

  // The next call takes it: the other workbook, now in front, closes.
  EXPECT_THROW(book->Name(), EOleException);
  EXPECT_EQ(app->Workbooks()->Count(), 0);
}

TEST_F(UserCloseTest, FailingHandlerDoesNotStopTheClose) {
  book->Advise(platform::MakeComObject<Sink>([&](excel::WordBool&) { book->Save(0); }));
  const auto after = platform::MakeComObject<Sink>();
  book->Advise(ComPtr<excel::WorkbookEvents>(after));
  platform::PostUserClose();
  EXPECT_EQ(app->Workbooks()->Count(), 0) << "Save before SaveAs raised inside the handler";
  EXPECT_EQ(after->calls, 1);
}

}  // namespace
}  // namespace sheets_test
