// Storing the texts of rows written one after another on a thread of its own, while the caller
// goes on with the next row: the caller puts a ticket in each text cell at once, and the ticket
// gives way to the text's id once the thread has stored it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sheets/model.h"

namespace sheets {

// The texts of a book's cells, added to its TextStore in the order given, on one worker thread.
// While any text is out (between Add and Settle) the store belongs to the worker: the caller
// must not read it or add to it, nor read the text of a cell that may hold a ticket. Tickets are
// at least kTicket, which no id of a store reaches; ids come out as the store would have given
// them to the same Adds made in the same order on the caller's thread.
class TextPipeline {
 public:
  static constexpr std::uint32_t kTicket = std::uint32_t{1} << 31;

  // Whether to store texts on a thread of their own: when the process may use three CPUs or more
  // (platform::UsableCpus), one for the caller and one for the host's own reading ahead besides,
  // and DOCREG_PIPELINE is not "0".
  static bool Wanted();

  // Texts for `store`, which must outlive the pipeline.
  explicit TextPipeline(TextStore& store);
  TextPipeline(const TextPipeline&) = delete;
  TextPipeline& operator=(const TextPipeline&) = delete;
  // Waits for the worker to finish what it has and stops it; tickets not yet replaced stay.
  ~TextPipeline();

  // Queues `texts`, each at most kMaxTextLength characters, as cells from `first_row` to
  // `last_row` of sheet `sheet` will hold them, and puts a ticket for each in tickets[i]; the
  // caller puts the tickets in those cells before it calls Add or Settle again. Tickets of texts
  // queued before that the worker has stored since are replaced in `book` meanwhile, without
  // waiting; the caller waits only when many texts are out.
  void Add(Book& book, std::span<const std::u16string_view> texts, std::uint32_t sheet,
           std::uint32_t first_row, std::uint32_t last_row, std::uint32_t* tickets);
  // Waits until every text queued is stored and puts the ids in place of all tickets in `book`.
  // The store is the caller's again until the next Add.
  void Settle(Book& book);
  // Whether no text is out: Settle would do nothing.
  bool Settled() const { return pending_.empty() && current_.ends.empty(); }

 private:
  // Texts queued together, and the rows whose cells hold their tickets.
  struct Batch {
    std::u16string chars;             // the texts one after another
    std::vector<std::uint32_t> ends;  // where each text ends in `chars`
    std::vector<std::uint32_t> ids;   // the worker's
    struct Rows {
      std::uint32_t sheet, first, last;
    };
    std::vector<Rows> rows;
    std::uint32_t first_ticket = 0;
    bool done = false;           // under mutex_
    std::exception_ptr failure;  // the worker's, under mutex_ with `done`
  };

  void Work();
  // Stores the texts of `batch` and gives it their ids.
  void Store(Batch& batch);
  // The tickets of `batch` in its rows replaced by their ids when it was `stored`, else their
  // cells made blank.
  static void Replace(Book& book, const Batch& batch, bool stored);
  static void Clear(Batch& batch);
  // Hands the current batch to the worker.
  void Send();
  // Replaces the tickets of the oldest batches out that are stored; with `wait`, waits for every
  // one, else only while too many are out. Raises what the worker raised storing a batch: the
  // cells of its texts and of all texts queued after them are then blank.
  void Collect(Book& book, bool wait);

  TextStore& store_;
  Batch current_;                               // being filled by the caller
  std::deque<std::unique_ptr<Batch>> pending_;  // sent, oldest first (the caller's)
  std::vector<std::unique_ptr<Batch>> spare_;   // collected, to be filled again
  std::uint32_t next_ticket_ = kTicket;
  std::mutex mutex_;
  std::condition_variable work_;  // the worker waits here for a batch
  std::condition_variable done_;  // the caller here for one to be stored
  std::deque<Batch*> queue_;      // sent, not yet taken by the worker
  bool stop_ = false;
  std::vector<std::u16string_view> views_;  // Store's, reused
  std::thread thread_;
};

}  // namespace sheets
