// Internal faults.
//
// A panic is an invariant failure that the core cannot report as a CoreError.
// It is a C++ exception of type `Panic`; the binding layer catches it at every
// entry (inside a compute phase it becomes a Panic-kind QuorvaneError, anywhere
// else the binding's own panic exception).
#pragma once

#include <stdexcept>
#include <string>

namespace quorvane {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& msg) : std::runtime_error(msg) {}
};

[[noreturn]] inline void panic(const std::string& msg) { throw Panic(msg); }

}  // namespace quorvane
