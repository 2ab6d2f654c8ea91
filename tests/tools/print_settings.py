#!/usr/bin/python3
"""Prints how the first sheet of a workbook is set up for printing and viewing, as one JSON
document, read by python3-openpyxl (.xlsx) or python3-xlrd (.xls).

    print_settings.py FILE

Shape: {"freeze": "A4" or null, "autofilter": "A3:J7" or null, "print_title_rows": "$3:$3" or
null, "max_width": the widest column as stored in the file, in characters with margins}. For
.xlsx also "orientation", "paper", "footer" (the centre part), "margins" in inches {"left",
"right", "top", "bottom", "header", "footer"}; xlrd does not read the page setup of an .xls (a
test converts it to .xlsx with LibreOffice for that).
"""
import json
import sys


def from_xlsx(path):
    import openpyxl
    sheet = openpyxl.load_workbook(path).worksheets[0]
    margins = sheet.page_margins
    widths = [d.width for d in sheet.column_dimensions.values() if d.width]
    return {
        "freeze": sheet.freeze_panes,
        "autofilter": sheet.auto_filter.ref,
        "print_title_rows": sheet.print_title_rows,
        "max_width": max(widths) if widths else None,
        "orientation": sheet.page_setup.orientation,
        "paper": int(sheet.page_setup.paperSize) if sheet.page_setup.paperSize else None,
        "footer": sheet.oddFooter.center.text,
        "margins": {"left": margins.left, "right": margins.right, "top": margins.top,
                    "bottom": margins.bottom, "header": margins.header,
                    "footer": margins.footer},
    }


def from_xls(path):
    import xlrd
    from xlrd.formula import colname  # an .xls sheet has at most 256 columns, two letters
    book = xlrd.open_workbook(path, formatting_info=True)
    sheet = book.sheet_by_index(0)
    out = {"freeze": None, "autofilter": None, "print_title_rows": None, "max_width": None}
    if sheet.panes_are_frozen:
        out["freeze"] = colname(sheet.vert_split_pos) + str(sheet.horz_split_pos + 1)
    for name in book.name_obj_list:
        if name.scope != 0 or not name.result or not name.result.value:
            continue
        _, _, row_first, row_end, column_first, column_end = name.result.value[0].coords
        if name.name == "_FilterDatabase":
            out["autofilter"] = "%s%d:%s%d" % (colname(column_first), row_first + 1,
                                               colname(column_end - 1), row_end)
        elif name.name == "Print_Titles":
            out["print_title_rows"] = "$%d:$%d" % (row_first + 1, row_end)
    widths = [info.width / 256 for info in sheet.colinfo_map.values()]
    out["max_width"] = max(widths) if widths else None
    return out


def main(path):
    json.dump(from_xlsx(path) if path.lower().endswith(".xlsx") else from_xls(path), sys.stdout,
              ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
