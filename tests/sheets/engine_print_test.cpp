// How a sheet is printed and viewed: its page setup, the active window's frozen panes, and the
// filter that a range puts over the sheet.
#include <cmath>
#include <functional>
#include <string>

#include "platform/exceptions.h"
#include "tests/sheets/engine_fixture.h"

namespace sheets_test {
namespace {

using PrintTest = EngineTest;

TEST_F(PrintTest, PageSetupStartsAsANewSheetsAndKeepsWhatIsSet) {
  const auto page = sheet->PageSetup();
  EXPECT_EQ(page->Orientation(), excel::xlPortrait);
  EXPECT_EQ(page->PaperSize(), excel::xlPaperA4);
  EXPECT_DOUBLE_EQ(page->LeftMargin(), 50.4);
  EXPECT_DOUBLE_EQ(page->TopMargin(), 54);
  EXPECT_DOUBLE_EQ(page->HeaderMargin(), 21.6);
  EXPECT_EQ(page->PrintTitleRows(), u"");
  EXPECT_EQ(page->CenterFooter(), u"");

  page->SetOrientation(excel::xlLandscape);
  page->SetPaperSize(excel::xlPaperLetter);
  page->SetLeftMargin(10);
  page->SetRightMargin(11);
  page->SetTopMargin(12);
  page->SetBottomMargin(13);
  page->SetHeaderMargin(0);
  page->SetFooterMargin(15);
  page->SetPrintTitleRows(u"3:4");
  page->SetCenterFooter(u"Страница &P от &N");
  // A second PageSetup object sees the same sheet.
  const auto again = sheet->PageSetup();
  EXPECT_EQ(again->Orientation(), excel::xlLandscape);
  EXPECT_EQ(again->PaperSize(), excel::xlPaperLetter);
  EXPECT_EQ(again->PrintTitleRows(), u"$3:$4");
  EXPECT_EQ(again->CenterFooter(), u"Страница &P от &N");
  const sheets::PageSetup& model = Model().page_setup;
  EXPECT_TRUE(model.landscape);
  EXPECT_EQ(model.title_first_row, 2u);
  EXPECT_EQ(model.title_last_row, 3u);
  EXPECT_EQ((std::vector<double>{model.left_margin, model.right_margin, model.top_margin,
                                 model.bottom_margin, model.header_margin, model.footer_margin}),
            (std::vector<double>{10, 11, 12, 13, 0, 15}));
  EXPECT_EQ(model.center_footer, "Страница &P от &N");

  page->SetPrintTitleRows(u"");
  EXPECT_FALSE(Model().page_setup.HasTitleRows());
  EXPECT_FALSE(book->Saved(0));
}

TEST_F(PrintTest, PageSetupRefusesWhatNoPageHas) {
  const auto page = sheet->PageSetup();
  const std::function<void()> refused[] = {
      [&] { page->SetOrientation(3); },
      [&] { page->SetPaperSize(0); },
      [&] { page->SetPaperSize(500); },
      [&] { page->SetLeftMargin(-1); },
      [&] { page->SetFooterMargin(std::nan("")); },
      [&] { page->SetPrintTitleRows(u"A3"); },  // a cell, not whole rows
      [&] { page->SetPrintTitleRows(u"A:A"); },
      [&] { page->SetPrintTitleRows(u"row 3"); },
      [&] { page->SetCenterFooter(std::u16string(254, u'я')); },
  };
  for (std::size_t i = 0; i < std::size(refused); ++i)
    EXPECT_THROW(refused[i](), platform::EOleException) << i;
  page->SetCenterFooter(std::u16string(253, u'я'));  // with "&C" the 255 a footer holds
  const sheets::PageSetup defaults;
  EXPECT_EQ(Model().page_setup.landscape, defaults.landscape);
  EXPECT_EQ(Model().page_setup.paper_size, defaults.paper_size);
  EXPECT_FALSE(Model().page_setup.HasTitleRows());
}

TEST_F(PrintTest, ActiveWindowFreezesTheSplitOfTheActiveWorkbook) {
  const auto window = app->ActiveWindow();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->SplitRow(), 0);
  EXPECT_FALSE(window->FreezePanes());
  window->SetSplitRow(3);
  EXPECT_FALSE(Model().view.HasFrozenPanes());  // a split alone is not frozen
  window->SetFreezePanes(true);
  EXPECT_TRUE(Model().view.HasFrozenPanes());
  EXPECT_EQ(Model().view.split_rows, 3u);
  EXPECT_EQ(Model().view.split_columns, 0u);
  EXPECT_THROW(window->SetSplitRow(-1), platform::EOleException);
  EXPECT_THROW(window->SetSplitColumn(16384), platform::EOleException);

  // The window is the workbook in front: a new one has its own, and none is left at the end.
  const ComPtr<excel::Workbook> first = book;
  NewBook();
  EXPECT_FALSE(app->ActiveWindow()->FreezePanes());
  EXPECT_TRUE(sheets::ModelOf(first).sheets[0].view.frozen);
  book->Close(false, 0);
  first->Close(false, 0);
  EXPECT_FALSE(app->ActiveWindow());
  EXPECT_THROW(window->SplitRow(), platform::EOleException);  // its workbook has closed
}

TEST_F(PrintTest, AutoFilterPutsOneFilterOverTheRangeAndTakesItAway) {
  Range("A3", "J203")->AutoFilter();
  ASSERT_TRUE(Model().has_autofilter);
  EXPECT_EQ(Model().autofilter.first_row, 2u);
  EXPECT_EQ(Model().autofilter.last_row, 202u);
  EXPECT_EQ(Model().autofilter.last_column, 9u);
  Range("C1")->AutoFilter();  // the sheet had a filter: it goes
  EXPECT_FALSE(Model().has_autofilter);
  Range("B2", "C9")->AutoFilter();
  EXPECT_TRUE(Model().has_autofilter);
  EXPECT_EQ(Model().autofilter.first_column, 1u);
}

}  // namespace
}  // namespace sheets_test
