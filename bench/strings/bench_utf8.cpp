// Converting the registry's texts from UTF-8 to Windows-1251, by each path the runtime has (a
// benchmark, not a test):
//
//     build/docreg sample /tmp/registry.db --documents 60000
//     build/bench/bench_utf8 /tmp/registry.db [ROUNDS]
//
// Reads every text of the registry's documents and resols, then converts them all ROUNDS times
// (default 20) by AppendUtf8ToAnsi and by each of its paths that this processor runs, appending
// each text as the datasets and their recorded rows do, to storage that is kept. Prints for each
// the best round: milliseconds, nanoseconds a text, megabytes of UTF-8 a second, and a checksum
// of what was written, which must be the same for all.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/strings.h"

namespace {

std::vector<std::string> RegistryTexts(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "bench_utf8: cannot open %s\n", path);
    std::exit(1);
  }
  std::vector<std::string> texts;
  for (const char* sql : {"SELECT * FROM documents ORDER BY doc_id", "SELECT * FROM resols"}) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "bench_utf8: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    while (sqlite3_step(statement) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(statement); ++c)
        if (sqlite3_column_type(statement, c) == SQLITE_TEXT)
          texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, c)),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, c)));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return texts;
}

using Convert = std::function<void(std::string_view, platform::AnsiString&, std::size_t*)>;

// Converts every text, appending to `out` and starting it afresh where it nears 64 KiB (the size
// of a recorded result); `full` is called with what `out` holds each time before that.
template <typename Full>
void ConvertAll(const std::vector<std::string>& texts, const Convert& convert,
                platform::AnsiString& out, std::size_t& replaced, Full full) {
  for (const std::string& text : texts) {
    if (out.size() > (std::size_t{1} << 16) - 4096) {
      full(out);
      out.clear();
    }
    convert(text, out, &replaced);
  }
  full(out);
  out.clear();
}

// The best of `rounds` conversions of every text in seconds, and a checksum of the bytes written
// and the characters replaced, made in a round of its own.
std::pair<double, std::uint64_t> Time(const std::vector<std::string>& texts, int rounds,
                                      const Convert& convert) {
  platform::AnsiString out;
  out.reserve(std::size_t{1} << 16);
  std::size_t replaced = 0;
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    ConvertAll(texts, convert, out, replaced, [](const platform::AnsiString&) {});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  std::uint64_t sum = 0;
  replaced = 0;
  ConvertAll(texts, convert, out, replaced, [&sum](const platform::AnsiString& written) {
    for (const char c : written) sum = sum * 31 + static_cast<unsigned char>(c);
  });
  return {best, sum + replaced};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_utf8 REGISTRY.db [ROUNDS]\n");
    return 2;
  }
  const std::vector<std::string> texts = RegistryTexts(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::size_t size = 0;
  for (const std::string& t : texts) size += t.size();
  const auto bytes = static_cast<double>(size);
  std::printf("%zu texts, %.1f MB of UTF-8, best of %d rounds\n", texts.size(), bytes / 1e6,
              rounds);
  const auto report = [&](const char* name, const Convert& convert) {
    const auto [seconds, sum] = Time(texts, rounds, convert);
    std::printf("%-22s %8.2f ms %7.1f ns/text %8.0f MB/s  checksum %016llx\n", name, seconds * 1e3,
                seconds * 1e9 / static_cast<double>(texts.size()), bytes / seconds / 1e6,
                static_cast<unsigned long long>(sum));
  };
  report("AppendUtf8ToAnsi",
         [](std::string_view utf8, platform::AnsiString& out, std::size_t* replaced) {
           platform::AppendUtf8ToAnsi(utf8, out, replaced);
         });
  using platform::Utf8ToAnsiPath;
  for (const auto& [path, name] : {std::pair{Utf8ToAnsiPath::kVector, "  the vector path"},
                                   std::pair{Utf8ToAnsiPath::kPortable, "  the portable path"}}) {
    if (!platform::CanConvertBy(path)) {
      std::printf("%-22s (this processor lacks it)\n", name);
      continue;
    }
    report(name,
           [path = path](std::string_view utf8, platform::AnsiString& out, std::size_t* replaced) {
             platform::AppendUtf8ToAnsiBy(path, utf8, out, replaced);
           });
  }
  return 0;
}
