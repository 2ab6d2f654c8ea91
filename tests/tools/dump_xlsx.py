#!/usr/bin/python3
"""Prints what python3-openpyxl reads from an .xlsx file, as one JSON document.

    dump_xlsx.py FILE [--values]

The shape is that of dump_xls.py. Texts come back with the _xHHHH_ escapes of the format decoded
(openpyxl leaves them as they are in the file).
"""
import json
import re
import sys

import openpyxl
from openpyxl.utils import get_column_letter

ESCAPE = re.compile(r"_x([0-9A-Fa-f]{4})_")
LINES = {None: "none", "thin": "thin", "medium": "medium", "thick": "thick", "hair": "hair"}


def decode(text):
    return ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), text)


def characters(stored):
    pixels = round(stored * 7)
    return round(max(pixels - 5, 0) / 7, 2) if pixels >= 12 else round(pixels / 12, 2)


def colour(c):
    if c is None or c.type != "rgb":
        return None
    return c.rgb[-6:].upper()


def style(s):
    filled = s.fill is not None and s.fill.fill_type == "solid"
    return {
        "bold": bool(s.font.b),
        "color": colour(s.font.color),
        "size": float(s.font.sz),
        "fill": colour(s.fill.fgColor) if filled else None,
        "border": {edge: LINES.get(getattr(s.border, edge).style, "other")
                   for edge in ("left", "right", "top", "bottom")},
        "format": s.number_format,
        "halign": s.alignment.horizontal or "general",
        "valign": s.alignment.vertical or "bottom",
        "wrap": bool(s.alignment.wrap_text),
    }


def cell(c, with_style):
    value = c.value
    if c.data_type == "f":
        kind = "formula"
    elif value is None:
        kind = "blank"
    elif c.data_type == "b" or isinstance(value, bool):
        kind = "bool"
    elif c.data_type == "n":
        kind, value = "number", float(value)
    elif c.data_type == "e":
        kind = "error"
    else:
        kind, value = "text", decode(value)
    out = {"type": kind, "value": value}
    if with_style:
        out["style"] = style(c)
    return out


def columns(sheet):
    runs = []
    for dim in sorted(sheet.column_dimensions.values(), key=lambda d: d.min or 0):
        if not dim.min:
            continue
        width = dim.width if dim.width else 8.43 + 5 / 7
        entry = {"width": characters(width), "style": style(dim)}
        if runs and runs[-1]["last"] == dim.min - 1 and {k: runs[-1][k] for k in entry} == entry:
            runs[-1]["last"] = dim.max
        else:
            runs.append(dict(first=dim.min, last=dim.max, **entry))
    return runs


def main(path, with_style):
    book = openpyxl.load_workbook(path)
    out = {"sheets": []}
    for sheet in book.worksheets:
        cells = {"%s%d" % (get_column_letter(c), r): cell(v, with_style) for (r, c), v in sorted(sheet._cells.items())}
        rows = {str(r): {"height": dim.height, "custom": bool(dim.customHeight)}
                for r, dim in sorted(sheet.row_dimensions.items()) if dim.height is not None}
        merged = [str(m) for m in sheet.merged_cells.ranges]
        out["sheets"].append({"name": sheet.title, "cells": cells, "rows": rows,
                              "columns": columns(sheet), "merged": merged})
    sys.stdout.write(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    main(sys.argv[1], "--values" not in sys.argv[2:])
