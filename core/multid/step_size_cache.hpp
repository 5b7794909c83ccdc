// What a step builds for one step size (sweep plans, weight tables), kept for
// the next call of that size.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvane {

// The value of the last step size stored, found again for the same bits of
// tau; the next step size's value replaces it.  Safe to use from several
// threads.
template <class T>
class StepSizeCache {
 public:
  std::shared_ptr<const T> find(double tau) const {
    std::lock_guard<std::mutex> lk(m_);
    if (value_ && std::memcmp(&tau_, &tau, sizeof tau) == 0) return value_;
    return nullptr;
  }
  void store(double tau, std::shared_ptr<const T> value) {
    std::lock_guard<std::mutex> lk(m_);
    tau_ = tau;
    value_ = std::move(value);
  }

 private:
  mutable std::mutex m_;
  double tau_ = 0.0;
  std::shared_ptr<const T> value_;
};

}  // namespace quorvane
