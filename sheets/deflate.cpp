#include "sheets/deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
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

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Deflates chunks so that they can follow one another in one stream. libdeflate compresses a
// whole buffer into a complete stream, whose last block is marked final; a decoder would stop
// there. So unless the chunk is the part's last, its final mark is cleared and an empty stored
// block is appended, which brings the stream to a byte boundary where the next chunk's first
// block may start. The final block is found by walking the stream's blocks with zlib's inflate,
// which stops at each block boundary (Z_BLOCK); that walk costs a fraction of the deflating.
class ChunkDeflater {
 public:
  explicit ChunkDeflater(int level) : compressor_(libdeflate_alloc_compressor(level)) {
    if (!compressor_) throw std::bad_alloc();
  }

  // `raw` deflated into `out`, its CRC-32 into `crc`. `out` gets no more room than it needs, as
  // deflated chunks wait in memory for their turn.
  void Deflate(std::string_view raw, bool last, std::string& out, std::uint32_t& crc) {
    crc = static_cast<std::uint32_t>(libdeflate_crc32(0, raw.data(), raw.size()));
    buffer_.resize(libdeflate_deflate_compress_bound(compressor_.get(), raw.size()));
    const std::size_t size = libdeflate_deflate_compress(compressor_.get(), raw.data(), raw.size(),
                                                         buffer_.data(), buffer_.size());
    if (size == 0) throw std::runtime_error("deflate: the output did not fit its bound");
    out.reserve(size + 5);
    out.assign(buffer_.data(), size);
    if (!last) MakeJoinable(out);
  }

 private:
  // Clears the final mark of the stream in `s` and ends it with an empty stored block.
  void MakeJoinable(std::string& s) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    auto* const bytes = reinterpret_cast<unsigned char*>(s.data());
    z.next_in = bytes;
    z.avail_in = static_cast<uInt>(s.size());
    // The header of the block being decoded starts at bit `header` of the stream.
    std::uint64_t header = 0;
    bool final_block = ClearFinalMark(bytes, s.size(), header);
    int unused_bits = 0;
    for (;;) {
      z.next_out = scratch_;
      z.avail_out = sizeof scratch_;
      const int status = inflate(&z, Z_BLOCK);
      if (status != Z_OK && status != Z_BUF_ERROR) {
        inflateEnd(&z);
        throw std::runtime_error("deflate: a chunk does not decode");
      }
      if ((z.data_type & 128) == 0) {
        if (status == Z_BUF_ERROR && z.avail_in == 0) {
          inflateEnd(&z);
          throw std::runtime_error("deflate: a chunk ends inside a block");
        }
        continue;
      }
      unused_bits = z.data_type & 7;
      const std::uint64_t at = std::uint64_t{z.total_in} * 8 - static_cast<unsigned>(unused_bits);
      if (at == header) continue;  // the boundary before the first block
      if (final_block) break;
      header = at;
      final_block = ClearFinalMark(bytes, s.size(), header);
    }
    const bool trailing = z.avail_in != 0;
    inflateEnd(&z);
    if (trailing) throw std::runtime_error("deflate: bytes after a chunk's last block");
    // The stream now ends `unused_bits` short of a byte boundary, with those bits zero. An
    // empty stored block: three zero header bits (not final, stored), zero bits up to the byte
    // boundary, then its length 0 and the length's complement.
    if (unused_bits < 3) s.push_back('\0');
    s.append("\0\0\xFF\xFF", 4);
  }

  // Clears the final mark of the block header at bit `at`; whether it was set.
  static bool ClearFinalMark(unsigned char* bytes, std::size_t size, std::uint64_t at) {
    if (at / 8 >= size) throw std::runtime_error("deflate: a chunk has no final block");
    unsigned char& byte = bytes[at / 8];
    const auto mask = static_cast<unsigned char>(1u << (at % 8));
    const bool set = (byte & mask) != 0;
    byte = static_cast<unsigned char>(byte & ~mask);
    return set;
  }

  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor_;
  std::string buffer_;
  unsigned char scratch_[1 << 16];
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
                             unsigned threads, int level) {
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
    ChunkDeflater deflater(level);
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
      ChunkDeflater deflater(level);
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
        if (workers.empty()) return DeflateChunks(chunks, make, sink, 1, level);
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
  ChunkDeflater deflater(kDefaultLevel);
  std::string out;
  deflater.Deflate(raw, true, out, totals.crc);
  totals.raw_size = raw.size();
  return out;
}

}  // namespace sheets
