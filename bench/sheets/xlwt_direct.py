#!/usr/bin/python3
"""The benchmark sheet written directly with python3-xlwt, as a reference for our .xls path.

    xlwt_direct.py WORDS.txt OUT.xls ROWS

Texts come from the generator of sheet_texts.h, repeated here. Column styles cover the 256
columns of the format. Prints {"save_s": ...} on stdout.
"""
import json
import sys
import time

import xlwt

WIDTHS = [12, 60, 17, 60, 60, 60, 60, 17, 60, 12]
MAX_WORDS = [1, 3, 2, 6, 3, 14, 4, 2, 20, 2]
MASK = (1 << 64) - 1
SILVER, GREEN, BLACK, RED = 0x16, 0x0B, 0x08, 0x0A  # default palette entries


def texts(words, row):
    out = []
    for column in range(len(WIDTHS)):
        state = (row * len(WIDTHS) + column + 1) & MASK
        picks = []
        for _ in range(2):
            state = (state * 6364136223846793005 + 1442695040888963407) & MASK
            picks.append(state >> 33)
        n = 1 + picks[1] % MAX_WORDS[column]
        chosen = []
        for _ in range(n):
            state = (state * 6364136223846793005 + 1442695040888963407) & MASK
            chosen.append(words[(state >> 33) % len(words)])
        out.append(" ".join(chosen))
    return out


def look(bold=False, centre=False, wrap=False, fill=None, font=None):
    s = xlwt.XFStyle()
    s.num_format_str = "@"
    s.borders.left = s.borders.right = s.borders.top = s.borders.bottom = xlwt.Borders.THIN
    s.alignment.vert = xlwt.Alignment.VERT_TOP
    s.alignment.wrap = int(wrap)
    if centre:
        s.alignment.horz = xlwt.Alignment.HORZ_CENTER
    s.font.bold = bold
    if font is not None:
        s.font.colour_index = font
    if fill is not None:
        s.pattern.pattern = xlwt.Pattern.SOLID_PATTERN
        s.pattern.pattern_fore_colour = fill
    return s


def main(words_path, out, rows):
    start = time.monotonic()
    with open(words_path, encoding="utf-8") as f:
        words = [w.strip() for w in f if w.strip()]
    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Лист1")
    column = look()
    for c in range(256):
        ws.col(c).set_style(column)
    for c, w in enumerate(WIDTHS):
        ws.col(c).width = w * 256
    ws.write_merge(0, 0, 0, len(WIDTHS) - 1, "Регистър", look(bold=True))
    caption = look(bold=True, centre=True)
    for c in range(len(WIDTHS)):
        ws.write(2, c, "Колона %d" % (c + 1), caption)
    data = {(g, k): look(wrap=True, fill=GREEN if g else SILVER, font=RED if k else BLACK)
            for g in (0, 1) for k in (0, 1)}
    for r in range(rows):
        row_texts = texts(words, r)
        style = data[r % 4 >= 2, r % 2]
        for c, t in enumerate(row_texts):
            ws.write(3 + r, c, t, style)
        lines = max(len(t) // WIDTHS[c] + 1 for c, t in enumerate(row_texts))
        row = ws.row(3 + r)
        row.height_mismatch = True
        row.height = int(19 * lines * 20)
    wb.save(out)
    print(json.dumps({"save_s": round(time.monotonic() - start, 3)}))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
