// First-error records of parallel fan-outs.
//
// Workers of one fan-out never let an error escape: each stores its first
// failure here and ends; the owner reads the record after every worker has
// ended.  The first error stored in time wins; later ones are dropped.
//
// FirstErrorCell is the plain record (a mutex and an optional error) that a
// driver keeps in its own frame.  FirstErrorSlot is the shared,
// reference-counted handle to one, for fan-outs whose workers each own a handle
// (the column workers of evolve_batched_1d, per-channel batched drivers).
//
// The poisoned mark records that a thread failed inside the locked region.  The
// locked regions below only copy a trivially copyable value and cannot fail, so
// in practice the mark is never set; it is kept so the rules for a poisoned
// record stay explicit: stores are dropped, take() reports an error, and
// into_inner() panics.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "foundation/core_error.hpp"
#include "foundation/panic.hpp"
#include "foundation/result.hpp"

namespace quorvane {

class FirstErrorCell {
 public:
  // Record e if nothing is recorded yet (and the cell is not poisoned).
  void store_first(const CoreError& e) noexcept {
    std::lock_guard<std::mutex> lk(m_);
    if (!poisoned_ && !error_) error_ = e;
  }

  // Remove and return the recorded error.
  std::optional<CoreError> take_error() noexcept {
    std::lock_guard<std::mutex> lk(m_);
    std::optional<CoreError> out = error_;
    error_.reset();
    return out;
  }

  bool poisoned() const noexcept {
    std::lock_guard<std::mutex> lk(m_);
    return poisoned_;
  }
  void mark_poisoned() noexcept {
    std::lock_guard<std::mutex> lk(m_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex m_;
  bool poisoned_ = false;
  std::optional<CoreError> error_;
};

class FirstErrorSlot {
 public:
  FirstErrorSlot() : cell_(std::make_shared<FirstErrorCell>()) {}

  // Another handle to the same slot (what each worker owns).
  FirstErrorSlot handle() const { return FirstErrorSlot(cell_); }

  void store_first(const CoreError& e) const noexcept { cell_->store_first(e); }

  // The recorded error (the slot becomes empty), or success.  A poisoned slot
  // reports its own error and keeps its content.
  Status take() const {
    if (cell_->poisoned())
      return Err(CoreError::domain_violation("a worker's error could not be kept", 0.0));
    if (auto e = cell_->take_error()) return Err(*e);
    return ok_status();
  }

  // Consume this handle.  The last handle returns the recorded error (a
  // poisoned slot panics); while other handles exist it returns none.
  std::optional<CoreError> into_inner() && {
    std::shared_ptr<FirstErrorCell> cell = std::move(cell_);
    if (cell.use_count() != 1) return std::nullopt;
    if (cell->poisoned()) panic("a worker's error could not be kept");
    return cell->take_error();
  }

  long use_count() const noexcept { return cell_.use_count(); }
  void mark_poisoned() const noexcept { cell_->mark_poisoned(); }

 private:
  explicit FirstErrorSlot(std::shared_ptr<FirstErrorCell> c) : cell_(std::move(c)) {}
  std::shared_ptr<FirstErrorCell> cell_;
};

}  // namespace quorvane
