// What the host's datasets share of a walk: the position since First, a listener told of every
// move, and the number of records, known once a walk from First has reached the end.
#pragma once

#include <functional>
#include <utility>

#include "platform/db.h"

namespace host {

class WalkedDataSet : public platform::TDataSet {
 public:
  // Records passed since First (the 0-based position of the current record).
  int Position() const { return position_; }
  // Called with Position() by First and by every Next.
  void SetPositionListener(std::function<void(int position)> listener) {
    listener_ = std::move(listener);
  }

 protected:
  // First stands on the first record, or at the end (`eof`) of an empty dataset.
  void Started(bool eof) {
    position_ = 0;
    if (eof) count_ = 0;
    if (listener_) listener_(position_);
  }
  // Next moved one record on; past the last (`eof`) the count is known.
  void Moved(bool eof) {
    ++position_;
    if (eof && count_ < 0) count_ = position_;
    if (listener_) listener_(position_);
  }

  // The number of records once known; -1 while not.
  int KnownCount() const { return count_; }
  void SetKnownCount(int count) { count_ = count; }
  // The records change (a rebound query): the count is not known again.
  void ForgetCount() { count_ = -1; }
  // Back to the start without a move to tell: the next First tells the listener.
  void Rewind() { position_ = 0; }

 private:
  int position_ = 0;
  int count_ = -1;
  std::function<void(int)> listener_;
};

}  // namespace host
