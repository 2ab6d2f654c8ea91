#!/usr/bin/python3
"""Prints what python3-xlrd reads from an .xls file, as one JSON document.

    dump_xls.py FILE [--values]

Shape (shared with dump_xlsx.py): {"sheets": [{"name", "cells": {"A1": cell}, "rows": {"1":
{"height": points, "custom": bool}}, "columns": [{"first", "last", "width", "style"}], "merged":
["A1:J1"]}]}. A cell is {"type": "text"|"number"|"bool"|"error"|"blank", "value", "style"}; a
style is {"bold", "color", "size", "fill", "border": {"left", "right", "top", "bottom"},
"format", "halign", "valign", "wrap"}. Colours are "RRGGBB" or null for automatic; widths are
in characters as the spreadsheet shows them; rows and columns are 1-based. With --values, cells
carry no style (for big files).
"""
import json
import sys

import xlrd
from xlrd.formula import colname  # an .xls sheet has at most 256 columns, two letters

LINES = {0: "none", 1: "thin", 2: "medium", 5: "thick", 7: "hair"}
HALIGN = {0: "general", 1: "left", 2: "center", 3: "right"}
VALIGN = {0: "top", 1: "center", 2: "bottom"}
ERRORS = {0x00: "#NULL!", 0x07: "#DIV/0!", 0x0F: "#VALUE!", 0x17: "#REF!", 0x1D: "#NAME?",
          0x24: "#NUM!", 0x2A: "#N/A"}


def characters(stored):
    """Column width in characters from the stored width (characters plus cell margins)."""
    pixels = round(stored * 7)
    return round(max(pixels - 5, 0) / 7, 2) if pixels >= 12 else round(pixels / 12, 2)


def colour(book, index):
    rgb = book.colour_map.get(index)
    return None if rgb is None else "%02X%02X%02X" % rgb


def style(book, xf_index, cache={}):
    if xf_index in cache:
        return cache[xf_index]
    xf = book.xf_list[xf_index]
    font = book.font_list[xf.font_index]
    filled = xf.background.fill_pattern == 1
    cache[xf_index] = {
        "bold": font.weight >= 700,
        "color": None if font.colour_index == 0x7FFF else colour(book, font.colour_index),
        "size": font.height / 20,
        "fill": colour(book, xf.background.pattern_colour_index) if filled else None,
        "border": {edge: LINES.get(getattr(xf.border, edge + "_line_style"), "other")
                   for edge in ("left", "right", "top", "bottom")},
        "format": book.format_map[xf.format_key].format_str,
        "halign": HALIGN.get(xf.alignment.hor_align, "other"),
        "valign": VALIGN.get(xf.alignment.vert_align, "other"),
        "wrap": bool(xf.alignment.text_wrapped),
    }
    return cache[xf_index]


def cell(book, c, with_style):
    kinds = {xlrd.XL_CELL_TEXT: "text", xlrd.XL_CELL_NUMBER: "number", xlrd.XL_CELL_BOOLEAN: "bool",
             xlrd.XL_CELL_ERROR: "error", xlrd.XL_CELL_BLANK: "blank"}
    kind = kinds[c.ctype]
    value = {"text": c.value, "number": float(c.value) if kind == "number" else None,
             "bool": bool(c.value), "error": ERRORS.get(c.value), "blank": None}[kind]
    out = {"type": kind, "value": value}
    if with_style:
        out["style"] = style(book, c.xf_index)
    return out


def columns(book, sheet):
    runs = []
    for colx in sorted(sheet.colinfo_map):
        info = sheet.colinfo_map[colx]
        entry = {"width": characters(info.width / 256), "style": style(book, info.xf_index)}
        if runs and runs[-1]["last"] == colx and {k: runs[-1][k] for k in entry} == entry:
            runs[-1]["last"] = colx + 1
        else:
            runs.append(dict(first=colx + 1, last=colx + 1, **entry))
    return runs


def main(path, with_style):
    book = xlrd.open_workbook(path, formatting_info=True, on_demand=False)
    out = {"sheets": []}
    for sheet in book.sheets():
        cells = {}
        for r in range(sheet.nrows):
            for c, value in enumerate(sheet.row(r)):
                if value.ctype != xlrd.XL_CELL_EMPTY:
                    cells["%s%d" % (colname(c), r + 1)] = cell(book, value, with_style)
        rows = {str(r + 1): {"height": info.height / 20, "custom": bool(info.height_mismatch)}
                for r, info in sorted(sheet.rowinfo_map.items())}
        merged = ["%s%d:%s%d" % (colname(clo), rlo + 1, colname(chi - 1), rhi)
                  for rlo, rhi, clo, chi in sheet.merged_cells]
        out["sheets"].append({"name": sheet.name, "cells": cells, "rows": rows,
                              "columns": columns(book, sheet), "merged": merged})
    sys.stdout.write(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    main(sys.argv[1], "--values" not in sys.argv[2:])
