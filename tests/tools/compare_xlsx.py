#!/usr/bin/python3
"""Compares two .xlsx packages part by part as parsed XML, not as bytes.

    compare_xlsx.py OURS REFERENCE

Prints one JSON document: {"differences": [...], "cells": N}. Each package is read with
python3's zipfile (which checks every entry's CRC) and ElementTree. Compared: the names of the
parts (the reference's theme aside, which ours leaves out), the workbook's sheet names and defined
names, and per sheet its dimension, column runs (widths, resolved style, custom width), rows
(height, custom height), merged areas, frozen pane, filter range, page margins, paper,
orientation and footer, and cells: each cell's type, its value (shared strings looked up, their
escapes decoded) and its resolved style (font, fill, border, number format code, alignment), so
that format numbers and string indices may differ. A formula cell compares by its formula.
"""
import json
import re
import sys
import zipfile
import xml.etree.ElementTree as ET

NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}
R_ID = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}id"
ESCAPE = re.compile(r"_x([0-9A-Fa-f]{4})_")
BUILTIN_FORMATS = {0: "General", 49: "@"}


def text_of(si):
    """The text of a shared string or inline string: its t elements, runs included, with the
    format's _xHHHH_ escapes decoded as the readers that decode them do (libxlsxwriter writes a CR
    as _x000D_, the package writer as the character reference &#13;)."""
    return ESCAPE.sub(lambda m: chr(int(m.group(1), 16)),
                      "".join(t.text or "" for t in si.iter("{%s}t" % NS["m"])))


def colour(element):
    if element is None:
        return None
    if element.get("rgb"):
        return element.get("rgb")[-6:].upper()
    return None  # theme, indexed or automatic: the default colour


def font(f):
    size = f.find("m:sz", NS)
    return {"bold": f.find("m:b", NS) is not None,
            "size": float(size.get("val")) if size is not None else 11.0,
            "color": colour(f.find("m:color", NS))}


def fill(f):
    pattern = f.find("m:patternFill", NS)
    if pattern is None or pattern.get("patternType") != "solid":
        return None
    return colour(pattern.find("m:fgColor", NS))


def border(b):
    return {edge: (b.find("m:" + edge, NS).get("style") if b.find("m:" + edge, NS) is not None else None)
            for edge in ("left", "right", "top", "bottom")}


def styles(z):
    root = ET.fromstring(z.read("xl/styles.xml"))
    formats = dict(BUILTIN_FORMATS)
    for f in root.iterfind("m:numFmts/m:numFmt", NS):
        formats[int(f.get("numFmtId"))] = f.get("formatCode")
    fonts = [font(f) for f in root.iterfind("m:fonts/m:font", NS)]
    fills = [fill(f) for f in root.iterfind("m:fills/m:fill", NS)]
    borders = [border(b) for b in root.iterfind("m:borders/m:border", NS)]
    xfs = []
    for xf in root.iterfind("m:cellXfs/m:xf", NS):
        align = xf.find("m:alignment", NS)
        align = {} if align is None else align.attrib
        xfs.append({"font": fonts[int(xf.get("fontId", 0))], "fill": fills[int(xf.get("fillId", 0))],
                    "border": borders[int(xf.get("borderId", 0))],
                    "format": formats.get(int(xf.get("numFmtId", 0)), "?"),
                    "halign": align.get("horizontal", "general"), "valign": align.get("vertical", "bottom"),
                    "wrap": align.get("wrapText") in ("1", "true")})
    return xfs


def strings(z):
    if "xl/sharedStrings.xml" not in z.namelist():
        return []
    return [text_of(si) for si in ET.fromstring(z.read("xl/sharedStrings.xml")).iterfind("m:si", NS)]


def sheet(z, path, xfs, sst):
    root = ET.fromstring(z.read(path))
    def attributes(element, names, convert=str):
        return None if element is None else {n: convert(element.get(n)) for n in names if element.get(n)}

    footer = root.find("m:headerFooter/m:oddFooter", NS)
    out = {"dimension": root.find("m:dimension", NS).get("ref"), "columns": [], "rows": {}, "cells": {},
           "merged": [m.get("ref") for m in root.iterfind("m:mergeCells/m:mergeCell", NS)],
           "view": {"pane": attributes(root.find("m:sheetViews/m:sheetView/m:pane", NS),
                                       ("xSplit", "ySplit", "topLeftCell", "state")),
                    "autofilter": attributes(root.find("m:autoFilter", NS), ("ref",))},
           "page": {"margins": attributes(root.find("m:pageMargins", NS),
                                          ("left", "right", "top", "bottom", "header", "footer"), float),
                    "setup": attributes(root.find("m:pageSetup", NS), ("paperSize", "orientation")),
                    "footer": footer.text if footer is not None else None}}
    # Adjacent runs of the same settings are one run, however a writer splits them.
    for col in root.iterfind("m:cols/m:col", NS):
        run = {"min": int(col.get("min")), "max": int(col.get("max")), "width": float(col.get("width")),
               "custom": col.get("customWidth") == "1", "style": xfs[int(col.get("style", 0))]}
        last = out["columns"][-1] if out["columns"] else None
        if last and last["max"] + 1 == run["min"] and all(last[k] == run[k] for k in ("width", "custom", "style")):
            last["max"] = run["max"]
        else:
            out["columns"].append(run)
    for row in root.iterfind("m:sheetData/m:row", NS):
        if row.get("ht") is not None:
            out["rows"][row.get("r")] = {"height": float(row.get("ht")), "custom": row.get("customHeight") == "1"}
        for c in row.iterfind("m:c", NS):
            kind, v, f = c.get("t", "n"), c.find("m:v", NS), c.find("m:f", NS)
            if f is not None:
                cell = {"type": "formula", "value": f.text}
            elif kind == "s":
                cell = {"type": "text", "value": sst[int(v.text)]}
            elif kind == "inlineStr":
                cell = {"type": "text", "value": text_of(c.find("m:is", NS))}
            elif v is None:
                cell = {"type": "blank", "value": None}
            elif kind == "b":
                cell = {"type": "bool", "value": v.text == "1"}
            else:
                cell = {"type": "number", "value": float(v.text)}
            cell["style"] = xfs[int(c.get("s", 0))]
            out["cells"][c.get("r")] = cell
    return out


def package(path):
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad:
            raise SystemExit("%s: entry %s fails its CRC" % (path, bad))
        xfs, sst = styles(z), strings(z)
        book = ET.fromstring(z.read("xl/workbook.xml"))
        names = [s.get("name") for s in book.iterfind("m:sheets/m:sheet", NS)]
        # Defined names as sorted (name, sheet, hidden, range) with the sheet name's quotes left out.
        defined = sorted((d.get("name"), d.get("localSheetId"), d.get("hidden") in ("1", "true"),
                          (d.text or "").replace("'", "")) for d in book.iterfind("m:definedNames/m:definedName", NS))
        sheets = [sheet(z, "xl/worksheets/sheet%d.xml" % (i + 1), xfs, sst) for i in range(len(names))]
        return {"parts": sorted(n for n in z.namelist() if n != "xl/theme/theme1.xml"), "names": names,
                "defined": [list(d) for d in defined], "sheets": sheets}


def main(ours_path, reference_path):
    ours, reference = package(ours_path), package(reference_path)
    differences = []
    for key in ("parts", "names", "defined"):
        if ours[key] != reference[key]:
            differences.append({"what": key, "ours": ours[key], "reference": reference[key]})
    cells = 0
    for i, (a, b) in enumerate(zip(ours["sheets"], reference["sheets"])):
        for key in ("dimension", "columns", "rows", "merged", "view", "page"):
            if a[key] != b[key]:
                differences.append({"what": "sheet %d %s" % (i + 1, key), "ours": a[key], "reference": b[key]})
        for ref in sorted(set(a["cells"]) | set(b["cells"])):
            if a["cells"].get(ref) != b["cells"].get(ref):
                differences.append({"what": "sheet %d cell %s" % (i + 1, ref), "ours": a["cells"].get(ref),
                                    "reference": b["cells"].get(ref)})
        cells += len(a["cells"])
    sys.stdout.write(json.dumps({"differences": differences[:20], "count": len(differences), "cells": cells},
                                ensure_ascii=False))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
