/*
 * Presents a sheet's page setup in Excel's terms, in points, on top of the page style that the
 * office gives the sheet. The constructor looks that style up by name and works out the four
 * vertical margins from it; from then on those four live in the object, while the other values are
 * read from the office at each call. A setter first changes the office inside Forward and then
 * repeats the same change on the copy through Mirror, so a value that the office or a check
 * refuses never reaches the copy. The vertical margins depend on one another and on whether header
 * and footer are on, so each change to them goes through one common recalculation.
 */
#include "calc/page_setup.h"

#include <com/sun/star/awt/Size.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XNameAccess.hpp>
#include <com/sun/star/lang/XMultiServiceFactory.hpp>
#include <com/sun/star/sheet/XCellRangeAddressable.hpp>
#include <com/sun/star/sheet/XHeaderFooterContent.hpp>
#include <com/sun/star/sheet/XPrintAreas.hpp>
#include <com/sun/star/style/XStyleFamiliesSupplier.hpp>
#include <com/sun/star/text/XText.hpp>
#include <com/sun/star/text/XTextContent.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "calc/call.h"

namespace calc {
namespace {

using css::uno::Any;
using css::uno::UNO_QUERY_THROW;
using platform::EOleException;
using platform::WideString;
using rtl::OUString;

// The sheet's page style. Excel's bottom margin reaches to the table and its footer margin to the
// footer; Calc's bottom margin reaches to the footer, whose height (with its spacing) lies between
// the two. The header works alike at the top.
class PageSetupObject final : public platform::ComObject<excel::PageSetup> {
 public:
  PageSetupObject(ComPtr<WorkbookObject> book, const Reference<css::sheet::XSpreadsheet>& sheet,
                  ComPtr<excel::PageSetup> copy)
      : book_(std::move(book)), sheet_(sheet), copy_(std::move(copy)) {
    // The sheet holds only the name of its page style; the style itself is in the document's
    // "PageStyles" family. Sheets that name the same style therefore share every change made here.
    OUString name;
    Reference<css::beans::XPropertySet>(sheet_, UNO_QUERY_THROW)->getPropertyValue("PageStyle") >>=
        name;
    const Reference<css::container::XNameAccess> styles(
        Reference<css::style::XStyleFamiliesSupplier>(book_->model(), UNO_QUERY_THROW)
            ->getStyleFamilies()
            ->getByName("PageStyles"),
        UNO_QUERY_THROW);
    style_.set(styles->getByName(name), UNO_QUERY_THROW);
    // Adds up Calc's parts to Excel's distance from the paper's edge: a top margin of 20 points
    // under a header height of 34 gives top_ 54 and header_ 20. Without a header Calc has no
    // header margin to read, so header_ starts at 0.3 inch, 21.6 points. The footer works alike
    // below.
    top_ = Get("TopMargin") + (GetBool("HeaderIsOn") ? Get("HeaderHeight") : 0);
    header_ = GetBool("HeaderIsOn") ? Get("TopMargin") : 0.3 * 72;
    bottom_ = Get("BottomMargin") + (GetBool("FooterIsOn") ? Get("FooterHeight") : 0);
    footer_ = GetBool("FooterIsOn") ? Get("BottomMargin") : 0.3 * 72;
  }

  std::int32_t Orientation() override {
    return Forward([&] {
      return std::int32_t{GetBool("IsLandscape") ? excel::xlLandscape : excel::xlPortrait};
    });
  }
  void SetOrientation(std::int32_t orientation) override {
    Forward([&] {
      if (orientation != excel::xlPortrait && orientation != excel::xlLandscape)
        throw EOleException("Unable to set the Orientation property of the PageSetup class"_cp);
      const bool landscape = orientation == excel::xlLandscape;
      css::awt::Size size;
      style_->getPropertyValue("Size") >>= size;
      // The paper's size must agree with the orientation flag, so the sides are swapped only when
      // they disagree: A4 upright, 21000 by 29700, becomes 29700 by 21000 for landscape, and
      // setting landscape a second time changes nothing.
      if ((size.Width > size.Height) != landscape) std::swap(size.Width, size.Height);
      style_->setPropertyValue("IsLandscape", Any(landscape));
      style_->setPropertyValue("Size", Any(size));
    });
    book_->Mirror(copy_, [&](excel::PageSetup& p) { p.SetOrientation(orientation); });
  }
  std::int32_t PaperSize() override {
    return Forward([&] {
      css::awt::Size size;
      style_->getPropertyValue("Size") >>= size;
      // Comparing the shorter and the longer side makes the answer independent of the orientation.
      // Sizes are in hundredths of a millimetre, and a side may be off by less than 1 mm, so 20990
      // by 29700 still counts as A4. Any other paper gives 0.
      const sal_Int32 small = std::min(size.Width, size.Height);
      const sal_Int32 large = std::max(size.Width, size.Height);
      if (std::abs(small - 21000) < 100 && std::abs(large - 29700) < 100)
        return std::int32_t{excel::xlPaperA4};
      if (std::abs(small - 21590) < 100 && std::abs(large - 27940) < 100)
        return std::int32_t{excel::xlPaperLetter};
      return std::int32_t{0};
    });
  }
  void SetPaperSize(std::int32_t paper) override {
    Forward([&] {
      css::awt::Size size;
      if (paper == excel::xlPaperA4)
        size = {21000, 29700};
      else if (paper == excel::xlPaperLetter)
        size = {21590, 27940};
      else
        throw EOleException("Unable to set the PaperSize property of the PageSetup class"_cp);
      // The sizes above are upright; a landscape style keeps its orientation when the paper
      // changes.
      if (GetBool("IsLandscape")) std::swap(size.Width, size.Height);
      style_->setPropertyValue("Size", Any(size));
    });
    book_->Mirror(copy_, [&](excel::PageSetup& p) { p.SetPaperSize(paper); });
  }
  double LeftMargin() override {
    return Forward([&] { return Get("LeftMargin"); });
  }
  void SetLeftMargin(double points) override {
    Forward([&] { Set("LeftMargin", points); });
    book_->Mirror(copy_, [&](excel::PageSetup& p) { p.SetLeftMargin(points); });
  }
  double RightMargin() override {
    return Forward([&] { return Get("RightMargin"); });
  }
  void SetRightMargin(double points) override {
    Forward([&] { Set("RightMargin", points); });
    book_->Mirror(copy_, [&](excel::PageSetup& p) { p.SetRightMargin(points); });
  }
  // Answered from the object without a call into the office, as are the other three vertical
  // margins: the value is the one computed at construction or last set through this object.
  double TopMargin() override { return top_; }
  void SetTopMargin(double points) override {
    Forward([&] { top_ = points, ApplyVertical(); });
    book_->Mirror(copy_, [&](excel::PageSetup& p) { p.SetTopMargin(points); });
  }
  double BottomMargin() override { return bottom_; }
  void SetBottomMargin(double points) override {
    Forward([&] { bottom_ = points, ApplyVertical(); });
    book_->Mirror(copy_, [&](excel::PageSetup& p) { p.SetBottomMargin(points); });
  }
  double HeaderMargin() override { return header_; }
  void SetHeaderMargin(double points) override {
    Forward([&] { header_ = points, ApplyVertical(); });
    book_->Mirror(copy_, [&](excel::PageSetup& p) { p.SetHeaderMargin(points); });
  }
  double FooterMargin() override { return footer_; }
  void SetFooterMargin(double points) override {
    Forward([&] { footer_ = points, ApplyVertical(); });
    book_->Mirror(copy_, [&](excel::PageSetup& p) { p.SetFooterMargin(points); });
  }

  WideString PrintTitleRows() override {
    return Forward([&] {
      const Reference<css::sheet::XPrintAreas> areas(sheet_, UNO_QUERY_THROW);
      if (!areas->getPrintTitleRows()) return WideString();
      const css::table::CellRangeAddress rows = areas->getTitleRows();
      // The office counts rows from 0 and Excel from 1, so rows 0 to 2 read "$1:$3".
      return platform::Utf8ToWide("$" + std::to_string(rows.StartRow + 1) + ":$" +
                                  std::to_string(rows.EndRow + 1));
    });
  }
  void SetPrintTitleRows(const WideString& rows) override {
    Forward([&] {
      const Reference<css::sheet::XPrintAreas> areas(sheet_, UNO_QUERY_THROW);
      if (rows.empty()) {
        areas->setPrintTitleRows(false);
        return;
      }
      int first = 0, last = 0;
      const std::string text = platform::WideToUtf8(rows);
      // Both dollar signs are required and the rows must ascend from 1 or more: "$1:$3" becomes
      // rows 0 to 2, while "1:3" and "$3:$1" are refused before anything is changed.
      if (std::sscanf(text.c_str(), "$%d:$%d", &first, &last) != 2 || first < 1 || last < first)
        throw EOleException("Unable to set the PrintTitleRows property of the PageSetup class"_cp);
      css::table::CellRangeAddress address;
      address.Sheet = Reference<css::sheet::XCellRangeAddressable>(sheet_, UNO_QUERY_THROW)
                          ->getRangeAddress()
                          .Sheet;
      address.StartRow = first - 1;
      address.EndRow = last - 1;
      areas->setTitleRows(address);
      areas->setPrintTitleRows(true);
    });
    book_->Mirror(copy_, [&](excel::PageSetup& p) { p.SetPrintTitleRows(rows); });
  }

  WideString CenterFooter() override {
    // The plain text as the office gives it; it is not translated back into &P, &N or &&.
    return Forward([&] { return Wide(Footer()->getCenterText()->getString()); });
  }
  // &P and &N become Calc's page number and page count fields; && is one "&".
  void SetCenterFooter(const WideString& text) override {
    Forward([&] {
      const Reference<css::sheet::XHeaderFooterContent> content = Footer();
      const Reference<css::text::XText> center = content->getCenterText();
      center->setString("");
      const Reference<css::lang::XMultiServiceFactory> factory(book_->model(), UNO_QUERY_THROW);
      WideString run;
      // Plain characters gather in run and are written before each field and at the end, so that
      // text and fields keep their order: "Page &P of &N" becomes "Page ", a field, " of ", a
      // field.
      const auto flush = [&] {
        if (run.empty()) return;
        center->insertString(center->getEnd(), Ou(run), false);
        run.clear();
      };
      for (std::size_t i = 0; i < text.size(); ++i) {
        // Past the end next is a null character, so a lone "&" at the end is kept as text.
        const char16_t next = i + 1 < text.size() ? text[i + 1] : u'\0';
        if (text[i] == u'&' && (next == u'P' || next == u'N')) {
          flush();
          const Reference<css::text::XTextContent> field(
              factory->createInstance(next == u'P'
                                          ? OUString("com.sun.star.text.TextField.PageNumber")
                                          : OUString("com.sun.star.text.TextField.PageCount")),
              UNO_QUERY_THROW);
          center->insertTextContent(center->getEnd(), field, false);
          // Skips the code's second character. For && this also means that "&&P" gives the text
          // "&P" and not a page number.
          ++i;
        } else if (text[i] == u'&' && next == u'&') {
          run += u'&';
          ++i;
        } else {
          run += text[i];
        }
      }
      flush();
      // An empty text switches the footer off altogether.
      style_->setPropertyValue("FooterIsOn", Any(!text.empty()));
      style_->setPropertyValue("RightPageFooterContent", Any(content));
      // Switching the footer on or off changes what Calc's bottom margin measures, so the margins
      // are set again from the remembered values.
      ApplyVertical();
    });
    book_->Mirror(copy_, [&](excel::PageSetup& p) { p.SetCenterFooter(text); });
  }

 private:
  // Reads a length of the style, converted from hundredths of a millimetre to points; 0 when the
  // property holds no number.
  double Get(const char* name) {
    sal_Int32 v = 0;
    style_->getPropertyValue(OUString::createFromAscii(name)) >>= v;
    return v / kHundredthMmPerPoint;
  }
  bool GetBool(const char* name) {
    bool v = false;
    style_->getPropertyValue(OUString::createFromAscii(name)) >>= v;
    return v;
  }
  void Set(const char* name, double points) {
    if (points < 0) throw EOleException("A margin cannot be negative"_cp);
    style_->setPropertyValue(OUString::createFromAscii(name),
                             Any(HundredthMm(points, kHundredthMmPerPoint)));
  }
  Reference<css::sheet::XHeaderFooterContent> Footer() {
    Reference<css::sheet::XHeaderFooterContent> content;
    style_->getPropertyValue("RightPageFooterContent") >>= content;
    if (!content.is()) throw EOleException("The page style has no footer"_cp);
    return content;
  }
  // Calc's margins from Excel's: with a footer, Calc's bottom margin is Excel's footer margin and
  // the footer's height the rest up to Excel's bottom margin (at least Calc's smallest height).
  void ApplyVertical() {
    // With bottom_ 54 and footer_ 22, Calc gets a bottom margin of 22 and a footer height of 32.
    // With footer_ 60, beyond bottom_, the margin is held at 54 and the height at 2, so the table
    // ends 56 points from the edge.
    constexpr double kMinPart = 2;  // points
    if (GetBool("FooterIsOn")) {
      Set("BottomMargin", std::min(footer_, bottom_));
      // With a dynamic height the office would fit the footer to its text, and the table's edge
      // would move away from Excel's bottom margin.
      style_->setPropertyValue("FooterIsDynamicHeight", Any(false));
      Set("FooterHeight", std::max(bottom_ - footer_, kMinPart));
    } else {
      Set("BottomMargin", bottom_);
    }
    if (GetBool("HeaderIsOn")) {
      Set("TopMargin", std::min(header_, top_));
      style_->setPropertyValue("HeaderIsDynamicHeight", Any(false));
      Set("HeaderHeight", std::max(top_ - header_, kMinPart));
    } else {
      Set("TopMargin", top_);
    }
  }

  ComPtr<WorkbookObject> book_;
  Reference<css::sheet::XSpreadsheet> sheet_;
  ComPtr<excel::PageSetup> copy_;
  Reference<css::beans::XPropertySet> style_;
  // In points, as Excel means them. They are kept here because the style cannot hold them all:
  // with the header off, header_ has no place in Calc, yet it is needed again once a header is on.
  double top_, header_, bottom_, footer_;
};

}  // namespace

ComPtr<excel::PageSetup> MakePageSetup(ComPtr<WorkbookObject> book,
                                       const Reference<css::sheet::XSpreadsheet>& sheet,
                                       ComPtr<excel::PageSetup> copy) {
  return platform::MakeComObject<PageSetupObject>(std::move(book), sheet, std::move(copy));
}

}  // namespace calc
