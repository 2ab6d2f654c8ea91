/* The benchmark sheet written directly with libxlsxwriter, as a reference for our .xlsx path.
 *   lxw_direct WORDS.txt OUT.xlsx ROWS [--constant-memory]
 * Prints {"save_s": ...} on stdout. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <xlsxwriter.h>

#include "sheet_texts.h"

/* Every look shares a thin border, top alignment and the text format "@"; a zero flag or colour
   leaves that property at the library's default. LXW_COLOR_BLACK is a non-zero constant, so asking
   for black still sets the colour. The workbook owns the returned format and releases it when it
   closes. */
static lxw_format* look(lxw_workbook* wb, int bold, int centre, int wrap, lxw_color_t fill,
                        lxw_color_t font) {
  lxw_format* f = workbook_add_format(wb);
  format_set_border(f, LXW_BORDER_THIN);
  format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
  format_set_num_format(f, "@");
  if (bold) format_set_bold(f);
  if (centre) format_set_align(f, LXW_ALIGN_CENTER);
  if (wrap) format_set_text_wrap(f);
  if (fill) {
    format_set_pattern(f, LXW_PATTERN_SOLID);
    format_set_bg_color(f, fill);
  }
  if (font) format_set_font_color(f, font);
  return f;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: lxw_direct WORDS OUT.xlsx ROWS [--constant-memory]\n");
    return 2;
  }
  struct timespec t0, t1;
  /* The clock starts before the words are read and stops after the workbook is closed, so the
     printed time includes making the texts. */
  clock_gettime(CLOCK_MONOTONIC, &t0);
  bench_words words;
  bench_read_words(argv[1], &words);
  const uint32_t rows = (uint32_t)strtoul(argv[3], NULL, 10);
  lxw_workbook_options options = {.constant_memory =
                                      argc > 4 && strcmp(argv[4], "--constant-memory") == 0};
  lxw_workbook* wb = workbook_new_opt(argv[2], &options);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Лист1");

  lxw_format *column = look(wb, 0, 0, 0, 0, 0), *title = look(wb, 1, 0, 0, 0, 0),
             *caption = look(wb, 1, 1, 0, 0, 0);
  lxw_format* data[2][2];
  /* g chooses the grey or green fill, k the black or red font. */
  for (int g = 0; g < 2; ++g)
    for (int k = 0; k < 2; ++k)
      data[g][k] = look(wb, 0, 0, 1, g ? 0x00FF00 : 0xC0C0C0, k ? 0xFF0000 : LXW_COLOR_BLACK);
  for (int c = 0; c < BENCH_COLUMNS; ++c) worksheet_set_column(ws, c, c, bench_widths[c], column);
  worksheet_set_column(ws, BENCH_COLUMNS, LXW_COL_MAX - 1, LXW_DEF_COL_WIDTH, column);

  worksheet_merge_range(ws, 0, 0, 0, BENCH_COLUMNS - 1, "Регистър", title);
  char text[BENCH_COLUMNS][BENCH_TEXT_BYTES];
  for (int c = 0; c < BENCH_COLUMNS; ++c) {
    snprintf(text[c], sizeof text[c], "Колона %d", c + 1);
    worksheet_write_string(ws, 2, c, text[c], caption);
  }
  for (uint32_t r = 0; r < rows; ++r) {
    size_t chars[BENCH_COLUMNS];
    for (int c = 0; c < BENCH_COLUMNS; ++c) chars[c] = bench_text(&words, r, c, text[c]);
    /* Fills change every two rows and fonts every row: rows 0 and 1 are grey, 2 and 3 green, and
       row 5 gives data[0][1], grey with red text. */
    lxw_format* f = data[r % 4 >= 2][r % 2];
    /* In constant-memory mode a row is flushed once a later one is begun, so its height and cells
       must be written together, in ascending row order. */
    worksheet_set_row(ws, 3 + r, bench_row_height(chars), NULL);
    for (int c = 0; c < BENCH_COLUMNS; ++c) worksheet_write_string(ws, 3 + r, c, text[c], f);
  }
  bench_free_words(&words);
  /* Closing is what assembles and writes the file, hence the end time is taken after it. */
  const lxw_error e = workbook_close(wb);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  if (e) {
    fprintf(stderr, "workbook_close: %s\n", lxw_strerror(e));
    return 1;
  }
  printf("{\"save_s\": %.3f}\n",
         (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
  return 0;
}
