#include "sheets/text_pipeline.h"

#include <pthread.h>
#include <signal.h>

#include <cassert>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/cpus.h"
#include "platform/scope_exit.h"

namespace sheets {
namespace {

// Texts sent to the worker at once: a hundred register rows or so, so that the lock is taken
// rarely and the caller's tickets give way to ids soon after.
constexpr std::size_t kBatchTexts = 1024;
// Batches out at most before the caller waits: they hold the texts' copies.
constexpr std::size_t kMaxOut = 4;

}  // namespace

bool TextPipeline::Wanted() {
  const char* wanted = std::getenv("DOCREG_PIPELINE");
  if (wanted && std::string_view(wanted) == "0") return false;
  return platform::UsableCpus() > 2;
}

TextPipeline::TextPipeline(TextStore& store) : store_(store) {
  // The worker takes no signals: those are for the caller's thread (a host's Ctrl-C), and a new
  // thread starts with the mask of the one that made it.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const platform::ScopeExit restore([&] { pthread_sigmask(SIG_SETMASK, &before, nullptr); });
  thread_ = std::thread(&TextPipeline::Work, this);
}

TextPipeline::~TextPipeline() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void TextPipeline::Work() {
  std::vector<std::u16string_view> views;
  for (;;) {
    Batch* batch;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing is left
      batch = queue_.front();
      queue_.pop_front();
    }
    std::exception_ptr failed;
    try {
      Store(*batch);
    } catch (...) {
      failed = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    batch->failure = failed;
    batch->done = true;
    done_.notify_one();
  }
}

void TextPipeline::Store(Batch& batch) {
  views_.clear();
  std::uint32_t start = 0;
  for (const std::uint32_t end : batch.ends) {
    views_.emplace_back(batch.chars.data() + start, end - start);
    start = end;
  }
  batch.ids.resize(views_.size());
  store_.AddAll(views_, batch.ids.data());
}

void TextPipeline::Replace(Book& book, const Batch& batch, bool stored) {
  const std::uint32_t first = batch.first_ticket;
  const auto count = static_cast<std::uint32_t>(batch.ends.size());
  for (const Batch::Rows& rows : batch.rows) {
    std::vector<Row>& sheet_rows = book.sheets[rows.sheet].rows;
    for (std::size_t r = rows.first; r <= rows.last && r < sheet_rows.size(); ++r)
      for (Cell& cell : sheet_rows[r].cells) {
        // A cell written again since holds another value, or a later ticket.
        if (cell.kind != CellKind::kText || cell.text - first >= count) continue;
        if (stored) {
          cell.text = batch.ids[cell.text - first];
        } else {
          cell.kind = CellKind::kBlank;
          cell.text = 0;
        }
      }
  }
}

void TextPipeline::Clear(Batch& batch) {
  batch.chars.clear();
  batch.ends.clear();
  batch.rows.clear();
  batch.done = false;
  batch.failure = nullptr;
}

void TextPipeline::Add(Book& book, std::span<const std::u16string_view> texts, std::uint32_t sheet,
                       std::uint32_t first_row, std::uint32_t last_row, std::uint32_t* tickets) {
  // Tickets run out after two thousand million texts without a Settle, which starts them anew.
  if (UINT32_MAX - next_ticket_ < texts.size()) Settle(book);
  // A full batch goes before these texts join the next one: the tickets of a batch are replaced
  // once it is stored, so a batch goes only after the caller has put all its tickets in place.
  if (current_.ends.size() >= kBatchTexts) {
    Send();
    Collect(book, false);
  }
  if (current_.ends.empty()) current_.first_ticket = next_ticket_;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    assert(texts[i].size() <= kMaxTextLength);
    current_.chars.append(texts[i]);
    current_.ends.push_back(static_cast<std::uint32_t>(current_.chars.size()));
    tickets[i] = next_ticket_++;
  }
  std::vector<Batch::Rows>& rows = current_.rows;
  if (rows.empty() || rows.back().sheet != sheet || rows.back().first != first_row ||
      rows.back().last != last_row)
    rows.push_back({sheet, first_row, last_row});
}

void TextPipeline::Send() {
  std::unique_ptr<Batch> batch;
  if (spare_.empty()) {
    batch = std::make_unique<Batch>();
  } else {
    batch = std::move(spare_.back());
    spare_.pop_back();
  }
  // The spare's storage becomes the next batch's, so that no batch allocates once all are made.
  std::swap(*batch, current_);
  Clear(current_);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(batch.get());
  }
  pending_.push_back(std::move(batch));
  work_.notify_one();
}

void TextPipeline::Collect(Book& book, bool wait) {
  while (!pending_.empty()) {
    Batch& batch = *pending_.front();
    {
      std::unique_lock lock(mutex_);
      if (!batch.done) {
        if (!wait && pending_.size() < kMaxOut) return;
        done_.wait(lock, [&] { return batch.done; });
      }
    }
    std::unique_ptr<Batch> collected = std::move(pending_.front());
    pending_.pop_front();
    if (collected->failure) {
      // The texts after a failed batch would not get the ids of the same Adds in order: none of
      // them is kept. Their cells, and the failed batch's, go blank, as cells whose write failed.
      const std::exception_ptr failure = collected->failure;
      Replace(book, *collected, false);
      for (const std::unique_ptr<Batch>& later : pending_) {
        {
          std::unique_lock lock(mutex_);
          done_.wait(lock, [&] { return later->done; });
        }
        Replace(book, *later, false);
      }
      pending_.clear();
      Replace(book, current_, false);
      Clear(current_);
      next_ticket_ = kTicket;
      std::rethrow_exception(failure);
    }
    Replace(book, *collected, true);
    Clear(*collected);
    spare_.push_back(std::move(collected));
  }
}

void TextPipeline::Settle(Book& book) {
  Collect(book, true);
  if (!current_.ends.empty()) {
    // The worker waits for work: the caller stores the last texts itself rather than wait for it.
    try {
      Store(current_);
    } catch (...) {
      Replace(book, current_, false);
      Clear(current_);
      next_ticket_ = kTicket;
      throw;
    }
    Replace(book, current_, true);
    Clear(current_);
  }
  next_ticket_ = kTicket;
}

}  // namespace sheets
