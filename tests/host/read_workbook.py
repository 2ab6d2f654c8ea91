#!/usr/bin/python3
"""Reads the first sheet of a workbook and prints it as JSON, for the host's end-to-end tests.

    read_workbook.py FILE      .xls through xlrd, anything else through openpyxl

{"cells": {"A1": {"text": ..., "fill": "RRGGBB"|null, "font": "RRGGBB"|null, "bold": bool,
 "size": points}}, "merged": ["A1:J1"], "heights": {"4": points}}. Only cells with a value or a
fill are listed. Colours are RGB as the file holds them; null is none (automatic).
"""
import json
import re
import sys


def column_name(index):
    name = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        name = chr(65 + rest) + name
    return name


def read_xls(path):
    import xlrd
    book = xlrd.open_workbook(path, formatting_info=True)
    sheet = book.sheet_by_index(0)

    def colour(index):
        rgb = book.colour_map.get(index)
        return None if rgb is None else "%02X%02X%02X" % rgb

    cells = {}
    for r in range(sheet.nrows):
        for c in range(sheet.ncols):
            cell = sheet.cell(r, c)
            xf = book.xf_list[cell.xf_index]
            font = book.font_list[xf.font_index]
            fill = colour(xf.background.pattern_colour_index) if xf.background.fill_pattern == 1 else None
            if cell.value in ("", None) and fill is None:
                continue
            cells[column_name(c) + str(r + 1)] = {
                "text": cell.value if isinstance(cell.value, str) else str(cell.value),
                "fill": fill, "font": colour(font.colour_index),
                "bold": font.weight >= 700, "size": font.height / 20}
    merged = ["%s%d:%s%d" % (column_name(clo), rlo + 1, column_name(chi - 1), rhi)
              for rlo, rhi, clo, chi in sheet.merged_cells]
    heights = {str(r + 1): info.height / 20 for r, info in sheet.rowinfo_map.items()}
    return {"cells": cells, "merged": merged, "heights": heights}


def decode(text):
    # openpyxl hands back the _xHHHH_ escapes of the format (a CR is _x000D_) as they stand.
    return re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), text)


def read_xlsx(path):
    import openpyxl
    sheet = openpyxl.load_workbook(path).worksheets[0]

    def colour(c):
        return c.rgb[-6:].upper() if c is not None and c.type == "rgb" and isinstance(c.rgb, str) else None

    cells = {}
    for row in sheet.iter_rows():
        for cell in row:
            fill = colour(cell.fill.fgColor) if cell.fill is not None and cell.fill.fill_type == "solid" else None
            if cell.value in ("", None) and fill is None:
                continue
            cells[cell.coordinate] = {
                "text": decode(cell.value) if isinstance(cell.value, str) else (None if cell.value is None else str(cell.value)),
                "fill": fill, "font": colour(cell.font.color),
                "bold": bool(cell.font.b), "size": cell.font.sz}
    merged = [str(r) for r in sheet.merged_cells.ranges]
    heights = {str(r): d.height for r, d in sheet.row_dimensions.items() if d.height is not None}
    return {"cells": cells, "merged": merged, "heights": heights}


if __name__ == "__main__":
    path = sys.argv[1]
    print(json.dumps(read_xls(path) if path.lower().endswith(".xls") else read_xlsx(path), ensure_ascii=False))
