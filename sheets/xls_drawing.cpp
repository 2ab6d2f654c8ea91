#include "sheets/xls_drawing.h"

#include <algorithm>

#include "sheets/xls_record.h"

namespace sheets::xls {
namespace {

// An Office Art record header: version and instance, type, length of what follows.
Record& ArtHeader(Record& r, std::uint16_t version, std::uint16_t instance, std::uint16_t type,
                  std::uint32_t length) {
  return r.U16(static_cast<std::uint16_t>(version | instance << 4)).U16(type).U32(length);
}

constexpr std::uint32_t kShapesPerDrawing = 1024;  // a drawing's block of shape ids
constexpr std::uint32_t kButtonContainer = 88;     // the Office Art bytes of one button
constexpr std::uint32_t kGroupContainer = 40;      // those of the drawing's group shape

// One button's shape: a host control over the cell at `row`, `column`, moved with the cells.
void PutButtonShape(Record& r, std::uint32_t spid, std::uint32_t row, std::uint32_t column) {
  ArtHeader(r, 0xF, 0, 0xF004, kButtonContainer);
  ArtHeader(r, 2, 201, 0xF00A, 8).U32(spid).U32(0x00000A00);  // has an anchor and a shape type
  ArtHeader(r, 3, 5, 0xF00B, 30)
      .U16(0x007F)
      .U32(0x01040104)  // locked against grouping, no text editing
      .U16(0x00BF)
      .U32(0x00080008)
      .U16(0x01BF)
      .U32(0x00010000)  // no fill
      .U16(0x01FF)
      .U32(0x00080000)  // no line
      .U16(0x03BF)
      .U32(0x000A0000);  // not printed
  ArtHeader(r, 0, 0, 0xF010, 18)
      .U16(0x0001)
      .U16(static_cast<std::uint16_t>(column))
      .U16(0)
      .U16(static_cast<std::uint16_t>(row))
      .U16(0)
      .U16(static_cast<std::uint16_t>(column + 1))
      .U16(0)
      .U16(static_cast<std::uint16_t>(row + 1))
      .U16(0);
  ArtHeader(r, 0, 0, 0xF011, 0);
}

// The drawing of sheet `drawing` (1-based) up to its first button, then that button's shape.
void WriteFirstMsodrawing(CompoundFileWriter& out, std::uint32_t drawing, std::uint32_t buttons,
                          std::uint32_t row, std::uint32_t column) {
  const std::uint32_t base = drawing * kShapesPerDrawing;
  const std::uint32_t group = 8 + kGroupContainer + buttons * (8 + kButtonContainer);
  Record r(kMsodrawing);
  ArtHeader(r, 0xF, 0, 0xF002, 16 + 8 + group);
  ArtHeader(r, 0, static_cast<std::uint16_t>(drawing), 0xF008, 8)
      .U32(buttons + 1)
      .U32(base + buttons);
  ArtHeader(r, 0xF, 0, 0xF003, group);
  ArtHeader(r, 0xF, 0, 0xF004, kGroupContainer);
  ArtHeader(r, 1, 0, 0xF009, 16).U32(0).U32(0).U32(0).U32(0);
  ArtHeader(r, 2, 0, 0xF00A, 8).U32(base).U32(0x00000005);  // the group, the drawing's root
  PutButtonShape(r, base + 1, row, column);
  r.WriteTo(out);
}

void WriteMsodrawing(CompoundFileWriter& out, std::uint32_t spid, std::uint32_t row,
                     std::uint32_t column) {
  Record r(kMsodrawing);
  PutButtonShape(r, spid, row, column);
  r.WriteTo(out);
}

// The object of a filter button: a locked combo box of the filter, object id `id`.
void WriteObj(CompoundFileWriter& out, std::uint16_t id) {
  Record r(kObj);
  r.U16(0x0015).U16(18).U16(0x0014).U16(id).U16(0x2101);  // common data: a combo box
  for (int i = 0; i < 12; ++i) r.U8(0);
  r.U16(0x000C).U16(20);  // scroll bar data, none
  for (int i = 0; i < 20; ++i) r.U8(0);
  r.U16(0x0013).U16(0x0010);  // list box data: no formula, no lines, a filter's drop-down
  r.U16(0).U16(0).U16(0).U16(0x0301).U16(0).U16(0x0002).U16(0x0014).U16(0x0082);
  r.U16(0).U16(0);  // the end
  r.WriteTo(out);
}

}  // namespace

std::uint32_t FilterButtons(const Sheet& sheet) {
  if (!HasXlsAutofilter(sheet)) return 0;
  return std::min(sheet.autofilter.last_column, kXlsMaxColumns - 1) -
         sheet.autofilter.first_column + 1;
}

void WriteMsodrawinggroup(CompoundFileWriter& out, const std::vector<std::uint32_t>& buttons) {
  const auto drawings = static_cast<std::uint32_t>(buttons.size());
  std::uint32_t shapes = 0;
  for (const std::uint32_t n : buttons) shapes += n + 1;
  Record r(kMsodrawinggroup);
  ArtHeader(r, 0xF, 0, 0xF000, 8 + 16 + 8 * drawings + 8 + 18 + 8 + 16);
  ArtHeader(r, 0, 0, 0xF006, 16 + 8 * drawings)
      .U32(drawings * kShapesPerDrawing + buttons.back())  // the last shape id used
      .U32(drawings + 1)
      .U32(shapes)
      .U32(drawings);
  for (std::uint32_t i = 0; i < drawings; ++i) r.U32(i + 1).U32(buttons[i] + 1);
  ArtHeader(r, 3, 3, 0xF00B, 18)  // shapes fit their text, white fill, black lines by default
      .U16(0x00BF)
      .U32(0x00080008)
      .U16(0x0181)
      .U32(0x08000009)
      .U16(0x01C0)
      .U32(0x08000040);
  ArtHeader(r, 0, 4, 0xF11E, 16).U32(0x0800000D).U32(0x0800000C).U32(0x08000017).U32(0x100000F7);
  r.WriteTo(out);
}

void WriteFilterButtons(CompoundFileWriter& out, const Sheet& sheet, std::uint32_t drawing) {
  const std::uint32_t buttons = FilterButtons(sheet);
  if (buttons == 0) return;
  const Rect& area = sheet.autofilter;
  for (std::uint32_t i = 0; i < buttons; ++i) {
    if (i == 0)
      WriteFirstMsodrawing(out, drawing, buttons, area.first_row, area.first_column);
    else
      WriteMsodrawing(out, drawing * kShapesPerDrawing + 1 + i, area.first_row,
                      area.first_column + i);
    WriteObj(out, static_cast<std::uint16_t>(i + 1));
  }
}

}  // namespace sheets::xls
