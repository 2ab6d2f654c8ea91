/* The benchmark sheet's texts, the same in every program that writes it (the python script
 * repeats the generator): for each data cell a few words of words.txt, picked by a fixed
 * pseudo-random sequence. C, so that the direct libxlsxwriter program shares it. */
#ifndef BENCH_SHEETS_SHEET_TEXTS_H
#define BENCH_SHEETS_SHEET_TEXTS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { BENCH_COLUMNS = 10, BENCH_MAX_WORDS = 64, BENCH_TEXT_BYTES = 2048 };

/* Width of each column in characters, and the most words a text of the column takes. */
static const int bench_widths[BENCH_COLUMNS] = {12, 60, 17, 60, 60, 60, 60, 17, 60, 12};
static const int bench_max_words[BENCH_COLUMNS] = {1, 3, 2, 6, 3, 14, 4, 2, 20, 2};

typedef struct {
  char* words[BENCH_MAX_WORDS];
  int count;
} bench_words;

/* Reads words.txt (one word a line); exits on failure. */
static void bench_read_words(const char* path, bench_words* out) {
  char line[256];
  FILE* f = fopen(path, "r");
  if (!f) {
    perror(path);
    exit(2);
  }
  out->count = 0;
  while (out->count < BENCH_MAX_WORDS && fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = 0;
    if (*line) out->words[out->count++] = strdup(line);
  }
  fclose(f);
}

static void bench_free_words(bench_words* words) {
  for (int i = 0; i < words->count; ++i) free(words->words[i]);
  words->count = 0;
}

static uint32_t bench_next(uint64_t* state) {
  *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
  return (uint32_t)(*state >> 33);
}

/* The UTF-8 text of data row `row` (0-based among the data rows), column `column`, into `out`
 * (BENCH_TEXT_BYTES); returns its length in characters. */
static size_t bench_text(const bench_words* words, uint32_t row, int column, char* out) {
  uint64_t state = (uint64_t)row * BENCH_COLUMNS + (uint64_t)column + 1;
  size_t bytes = 0, chars = 0;
  bench_next(&state);
  int n = 1 + (int)(bench_next(&state) % (uint32_t)bench_max_words[column]);
  for (int i = 0; i < n; ++i) {
    const char* w = words->words[bench_next(&state) % (uint32_t)words->count];
    if (i) {
      out[bytes++] = ' ';
      ++chars;
    }
    for (const char* p = w; *p; ++p) {
      out[bytes++] = *p;
      chars += ((unsigned char)*p & 0xC0) != 0x80;
    }
  }
  out[bytes] = 0;
  return chars;
}

/* Row height in points: 19 per line, a text taking its length over its column's width plus one. */
static double bench_row_height(const size_t chars[BENCH_COLUMNS]) {
  size_t lines = 0;
  for (int c = 0; c < BENCH_COLUMNS; ++c) {
    const size_t l = chars[c] / (size_t)bench_widths[c] + 1;
    if (l > lines) lines = l;
  }
  return 19.0 * (double)lines;
}

#endif
