#include "sheets/deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/cpus.h"

namespace sheets {
namespace {

constexpr unsigned kMaxThreads = 16;

// Deflates chunks so that they can follow one another in one stream: zlib's deflate ends a chunk
// with a sync flush, an empty stored block that is not final and brings the stream to a byte
// boundary, where the next chunk's first block may start; only the part's last chunk ends with a
// final block. Each chunk starts afresh (no match reaches into the chunk before), so chunks are
// deflated on their own, in any order.
//
// libdeflate, which deflates faster for its size, makes only complete streams whose last block is
// final; clearing that mark meant finding the block by inflating the chunk again, a fifth of the
// workers' time at 60,000 register rows. zlib's level 5 makes the sheet's chunks as small as
// libdeflate's level 5 did, in the time that level and the walk took.
class ChunkDeflater {
 public:
  explicit ChunkDeflater(const DeflateEffort& effort) : effort_(effort) {
    if (deflateInit2(&z_, effort.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~ChunkDeflater() { deflateEnd(&z_); }
  ChunkDeflater(const ChunkDeflater&) = delete;
  ChunkDeflater& operator=(const ChunkDeflater&) = delete;

  // `raw` deflated into `out`, its CRC-32 into `crc`. `out` gets no more room than it needs, as
  // deflated chunks wait in memory for their turn.
  void Deflate(std::string_view raw, bool last, std::string& out, std::uint32_t& crc) {
    crc = static_cast<std::uint32_t>(libdeflate_crc32(0, raw.data(), raw.size()));
    // A reset takes the level's search back, so the tuning follows it.
    if (deflateReset(&z_) != Z_OK ||
        (effort_.chain > 0 &&
         deflateTune(&z_, effort_.good, effort_.lazy, effort_.nice, effort_.chain) != Z_OK))
      throw std::runtime_error("deflate: the stream cannot restart");
    // The bound holds the whole stream; the flush's marker and a last partial byte come after.
    buffer_.resize(deflateBound(&z_, raw.size()) + 16);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z_.avail_in = static_cast<uInt>(raw.size());
    std::size_t size = 0;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buffer_.data() + size);
      z_.avail_out = static_cast<uInt>(buffer_.size() - size);
      const int status = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
      size = buffer_.size() - z_.avail_out;
      if (status == Z_STREAM_END || (!last && status == Z_OK && z_.avail_out > 0)) break;
      if (status != Z_OK && status != Z_BUF_ERROR)
        throw std::runtime_error("deflate: a chunk does not deflate");
      buffer_.resize(buffer_.size() * 2);  // never with the bound above; kept for safety
    }
    assert(z_.avail_in == 0);
    out.reserve(size);
    out.assign(buffer_.data(), size);
  }

 private:
  DeflateEffort effort_;
  z_stream z_{};
  std::string buffer_;
};

struct Deflated {
  std::string bytes;
  std::uint32_t crc = 0;
  std::uint64_t raw_size = 0;
  bool ready = false;
};

void Append(DeflatedTotals& totals, const Deflated& chunk) {
  totals.crc = static_cast<std::uint32_t>(
      crc32_combine(totals.crc, chunk.crc, static_cast<z_off_t>(chunk.raw_size)));
  totals.raw_size += chunk.raw_size;
}

}  // namespace

DeflatedTotals DeflateChunks(std::size_t chunks, const ChunkMaker& make, const DeflatedSink& sink,
                             unsigned threads, const DeflateEffort& effort) {
  if (chunks == 0) throw std::invalid_argument("DeflateChunks needs a chunk");
  if (threads == 0) {
    // As many as the CPUs the process may use: the caller only hands the deflated chunks to the
    // sink, and mostly waits for them. More threads than a few dozen chunks in flight would buy
    // little and hold a buffer each.
    threads = std::clamp(platform::UsableCpus(), 1u, kMaxThreads);
  }
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, chunks));
  DeflatedTotals totals;

  if (threads == 1) {
    ChunkDeflater deflater(effort);
    std::string raw;
    Deflated chunk;
    for (std::size_t i = 0; i < chunks; ++i) {
      raw.clear();
      make(i, raw);
      deflater.Deflate(raw, i + 1 == chunks, chunk.bytes, chunk.crc);
      chunk.raw_size = raw.size();
      Append(totals, chunk);
      sink(chunk.bytes);
    }
    return totals;
  }

  // Chunk i is made in slot i % window; a worker takes the next chunk only while its slot is
  // free, i.e. the chunk `window` before it has gone to the sink.
  const std::size_t window = std::size_t{threads} + 2;
  std::vector<Deflated> slots(window);
  std::mutex mutex;
  std::condition_variable work_freed, chunk_done;
  std::size_t next = 0, consumed = 0;
  bool stop = false;
  std::exception_ptr failure;

  const auto work = [&] {
    try {
      ChunkDeflater deflater(effort);
      std::string raw;
      for (;;) {
        std::size_t i;
        {
          std::unique_lock lock(mutex);
          work_freed.wait(lock, [&] { return stop || next >= chunks || next < consumed + window; });
          if (stop || next >= chunks) return;
          i = next++;
        }
        raw.clear();
        make(i, raw);
        std::uint32_t crc;
        std::string bytes;
        deflater.Deflate(raw, i + 1 == chunks, bytes, crc);
        std::lock_guard lock(mutex);
        Deflated& slot = slots[i % window];
        slot.bytes = std::move(bytes);
        slot.crc = crc;
        slot.raw_size = raw.size();
        slot.ready = true;
        chunk_done.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
      stop = true;
      chunk_done.notify_all();
      work_freed.notify_all();
    }
  };

  std::vector<std::thread> workers;
  const auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    work_freed.notify_all();
    for (std::thread& t : workers) t.join();
  };
  try {
    for (unsigned t = 0; t < threads; ++t) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        // The system has no more threads to give: the ones started do the work, or, with none,
        // the caller alone.
        if (workers.empty()) return DeflateChunks(chunks, make, sink, 1, effort);
        break;
      }
    }
    std::string taken;
    for (std::size_t i = 0; i < chunks; ++i) {
      Deflated& slot = slots[i % window];
      {
        std::unique_lock lock(mutex);
        chunk_done.wait(lock, [&] { return slot.ready || failure; });
        if (failure) std::rethrow_exception(failure);
        taken = std::move(slot.bytes);
        slot.ready = false;
        Append(totals, slot);
      }
      sink(taken);
      {
        std::lock_guard lock(mutex);
        ++consumed;
      }
      work_freed.notify_all();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return totals;
}

std::string DeflateWhole(std::string_view raw, DeflatedTotals& totals) {
  ChunkDeflater deflater(DeflateEffort{});
  std::string out;
  deflater.Deflate(raw, true, out, totals.crc);
  totals.raw_size = raw.size();
  return out;
}

}  // namespace sheets
