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
// stops the work and is raised here. `level` is zlib's compression level (1 to 9).
DeflatedTotals DeflateChunks(std::size_t chunks, const ChunkMaker& make, const DeflatedSink& sink,
                             unsigned threads = 0, int level = kDefaultLevel);

// The whole of `raw` as one raw deflate stream.
std::string DeflateWhole(std::string_view raw, DeflatedTotals& totals);

}  // namespace sheets
