// Deflating a large part of a package on several threads: the part is made in chunks, each
// chunk is deflated on its own, and the chunks' streams are joined into the one raw deflate
// stream that a zip entry holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sheets {

// zlib's default level, that of the common writers.
inline constexpr int kDefaultLevel = 6;

// How hard zlib looks for matches: its level (1 to 9) and, where `chain` is set, the search of
// its lazy levels (4 to 9) in place of the level's own (deflateTune): a match of `good` bytes
// shortens the search for a better one, one of `lazy` ends it, one of `nice` is taken at once,
// and at most `chain` earlier positions are tried.
struct DeflateEffort {
  int level = kDefaultLevel;
  int good = 0, lazy = 0, nice = 0, chain = 0;
};

// What a zip entry records of the bytes before deflating.
struct DeflatedTotals {
  std::uint32_t crc = 0;  // CRC-32 of the raw bytes
  std::uint64_t raw_size = 0;
};

// Makes chunk `index` of a part: its raw bytes into `out` (given empty). Called on worker
// threads, once for each index, several at a time; it must not touch shared state unguarded.
using ChunkMaker = std::function<void(std::size_t index, std::string& out)>;
// Takes the next piece of the deflated part, in order; called on the caller's thread.
using DeflatedSink = std::function<void(std::string_view deflated)>;

// Makes and deflates chunks 0 .. chunks - 1 (at least one), on up to `threads` threads (0: as
// many as the process may use CPUs, platform::UsableCpus, at most 16; with one, the caller's
// alone), and hands the deflated stream to `sink` in order. At most a few chunks per thread are
// held at a time, so memory stays flat however large the part. An exception from `make` or `sink`
// stops the work and is raised here.
DeflatedTotals DeflateChunks(std::size_t chunks, const ChunkMaker& make, const DeflatedSink& sink,
                             unsigned threads = 0, const DeflateEffort& effort = {});

// The whole of `raw` as one raw deflate stream.
std::string DeflateWhole(std::string_view raw, DeflatedTotals& totals);

}  // namespace sheets
