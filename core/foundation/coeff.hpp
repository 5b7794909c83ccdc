// Coefficient functions and closures.
//
// Kernels read their spatial coefficients (a(x) with a'(x), a''(x); drift b(x);
// reaction c(x)) through `CoeffFn`, which takes one of three forms:
//   - a plain function pointer (the built-ins coef_zero, coef_one, coef_one_half),
//   - a C-ABI function pointer `double (*)(double)` supplied by a caller,
//   - a shared, reference-counted closure (`SharedCoeff`), immutable after
//     creation and safe to call from many threads at once.
//
// Error contract: every evaluation yields `Result<double>`.  Plain and C-ABI
// functions cannot fail.  A closure can: a closure that wraps a foreign
// callable (a Python function) which raised keeps the foreign error itself and
// returns `coeff_eval_failed(x)`; the kernel that evaluated it fails its step
// with that error unchanged, and the binding, seeing `is_coeff_eval_failure`,
// re-raises the kept foreign error instead of a generic message.  A failing
// coefficient is therefore never turned into NaN.
//
// Ownership: a closure handed over as a `BoxedCoeff` (unique) becomes shared by
// `share_coeff`; copying a kernel record copies `SharedCoeff` references
// (atomic count), never the closure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/core_error.hpp"
#include "foundation/panic.hpp"
#include "foundation/result.hpp"

namespace quorvane {

using PlainCoeff = double (*)(double);
extern "C" {
typedef double (*CAbiCoeff)(double);
}

// Built-in coefficient functions; each ignores x (NaN included).
double coef_zero(double x);
double coef_one(double x);
double coef_one_half(double x);

// A scalar coefficient x -> double that may fail (see the error contract).
class CoeffClosure {
 public:
  virtual ~CoeffClosure() = default;
  virtual Result<double> eval(double x) const = 0;
  // The value when the closure is known to return it at every x (checked
  // once, never by calling eval); none otherwise.
  virtual std::optional<double> uniform_value() const { return std::nullopt; }
  // The value eval itself returns at every x, bit for bit, for a closure
  // that holds one number (a table of equal samples is uniform but
  // interpolates: its eval need not return that number's bits); none
  // otherwise.  A kernel may read it once in place of calling eval.
  virtual std::optional<double> constant_value() const { return std::nullopt; }
};

using SharedCoeff = std::shared_ptr<const CoeffClosure>;
using BoxedCoeff = std::unique_ptr<CoeffClosure>;

// The failure a closure reports when the callable behind it raised; the
// callable's own error is kept by the closure for the binding to re-raise.
CoreError coeff_eval_failed(double x);
bool is_coeff_eval_failure(const CoreError& e);

// Turn a uniquely owned closure into a shared one.  A null box is an internal
// fault.  If the shared cell cannot be allocated the box still owns (and then
// releases) the closure.
SharedCoeff share_coeff(BoxedCoeff boxed);

// c everywhere.
class ConstCoeff final : public CoeffClosure {
 public:
  explicit ConstCoeff(double c) : c_(c) {}
  Result<double> eval(double) const override { return c_; }
  std::optional<double> uniform_value() const override { return c_; }
  std::optional<double> constant_value() const override { return c_; }
  double value() const { return c_; }

 private:
  double c_;
};

// 0 everywhere.
class ZeroCoeff final : public CoeffClosure {
 public:
  Result<double> eval(double) const override { return 0.0; }
  std::optional<double> uniform_value() const override { return 0.0; }
  std::optional<double> constant_value() const override { return 0.0; }
};

// 1 everywhere.
class OneCoeff final : public CoeffClosure {
 public:
  Result<double> eval(double) const override { return 1.0; }
  std::optional<double> uniform_value() const override { return 1.0; }
  std::optional<double> constant_value() const override { return 1.0; }
};

// Any thread-safe callable x -> double or x -> Result<double> as a closure
// (sampled tables, analytic profiles).  The callable must not mutate state.
template <class Fn>
class FnCoeff final : public CoeffClosure {
 public:
  explicit FnCoeff(Fn fn) : fn_(std::move(fn)) {}
  Result<double> eval(double x) const override {
    if constexpr (std::is_same_v<std::invoke_result_t<const Fn&, double>, Result<double>>) {
      return fn_(x);
    } else {
      return static_cast<double>(fn_(x));
    }
  }

 private:
  Fn fn_;
};

template <class Fn>
SharedCoeff make_coeff(Fn fn) {
  return std::make_shared<const FnCoeff<Fn>>(std::move(fn));
}

// The value of a built-in plain coefficient (coef_zero, coef_one,
// coef_one_half); none for any other function.
std::optional<double> plain_uniform_value(PlainCoeff f);

// One scalar coefficient in one of the three forms.
class CoeffFn {
 public:
  enum class Form : std::uint8_t { Plain, CAbi, Closure };

  CoeffFn() : CoeffFn(plain(&coef_zero)) {}
  static CoeffFn plain(PlainCoeff f) { return CoeffFn(Form::Plain, f, nullptr); }
  static CoeffFn c_abi(CAbiCoeff f) { return CoeffFn(Form::CAbi, f, nullptr); }
  static CoeffFn closure(SharedCoeff c) {
    if (!c) panic("CoeffFn::closure: null closure");
    return CoeffFn(Form::Closure, nullptr, std::move(c));
  }

  Result<double> operator()(double x) const {
    if (form_ == Form::Closure) return closure_->eval(x);
    return fn_(x);
  }

  Form form() const { return form_; }
  const SharedCoeff& shared() const { return closure_; }
  // What tells this function from another one: its closure's address, or its
  // function pointer.
  std::uintptr_t identity() const {
    return form_ == Form::Closure ? reinterpret_cast<std::uintptr_t>(closure_.get())
                                  : reinterpret_cast<std::uintptr_t>(fn_);
  }

  // The value of a coefficient known to be constant: a built-in plain
  // function or a closure that knows it; none otherwise.
  std::optional<double> uniform_value() const {
    if (form_ == Form::Closure) return closure_->uniform_value();
    if (form_ == Form::Plain) return plain_uniform_value(fn_);
    return std::nullopt;
  }
  // The value every call returns bit for bit (CoeffClosure::constant_value;
  // a built-in plain function's own); none otherwise.
  std::optional<double> constant_value() const {
    if (form_ == Form::Closure) return closure_->constant_value();
    if (form_ == Form::Plain) return plain_uniform_value(fn_);
    return std::nullopt;
  }

 private:
  CoeffFn(Form form, double (*fn)(double), SharedCoeff c) : form_(form), fn_(fn), closure_(std::move(c)) {}

  Form form_;
  double (*fn_)(double);
  SharedCoeff closure_;
};

// The coefficient set (a, a', a'') of the diffusion kernels.
//   Functions: three plain functions;  Closures: three shared closures;
//   Constant: a everywhere, a' = a'' = 0.
class CoeffSource {
 public:
  enum class Kind : std::uint8_t { Functions, Closures, Constant };

  static CoeffSource functions(PlainCoeff a, PlainCoeff a_prime, PlainCoeff a_double_prime) {
    return CoeffSource(Kind::Functions,
                       {CoeffFn::plain(a), CoeffFn::plain(a_prime), CoeffFn::plain(a_double_prime)}, 0.0);
  }
  static CoeffSource closures(SharedCoeff a, SharedCoeff a_prime, SharedCoeff a_double_prime) {
    return CoeffSource(Kind::Closures,
                       {CoeffFn::closure(std::move(a)), CoeffFn::closure(std::move(a_prime)),
                        CoeffFn::closure(std::move(a_double_prime))},
                       0.0);
  }
  static CoeffSource constant(double a) { return CoeffSource(Kind::Constant, {}, a); }

  Kind kind() const { return kind_; }
  bool is_constant() const { return kind_ == Kind::Constant; }
  double constant_value() const { return constant_; }
  const CoeffFn& fn(std::size_t k) const { return fns_[k]; }

  Result<double> a(double x) const { return kind_ == Kind::Constant ? Result<double>(constant_) : fns_[0](x); }
  Result<double> a_prime(double x) const { return kind_ == Kind::Constant ? Result<double>(0.0) : fns_[1](x); }
  Result<double> a_double_prime(double x) const {
    return kind_ == Kind::Constant ? Result<double>(0.0) : fns_[2](x);
  }

  // The constant a of a set that is exactly constant: the Constant kind, or
  // functions/closures whose a is known constant and whose a' and a'' are
  // known to be zero (built-in plain functions, constant closures, sampled
  // tables with all values equal).  Decided once when the set is built.
  std::optional<double> uniform_a() const { return uniform_; }

  // The same rule for three coefficients given one by one.
  static std::optional<double> uniform_of(const CoeffFn& a, const CoeffFn& a_prime, const CoeffFn& a_double_prime);

 private:
  CoeffSource(Kind kind, std::array<CoeffFn, 3> fns, double c)
      : kind_(kind),
        fns_(std::move(fns)),
        constant_(c),
        uniform_(kind == Kind::Constant ? std::optional<double>(c) : uniform_of(fns_[0], fns_[1], fns_[2])) {}

  Kind kind_;
  std::array<CoeffFn, 3> fns_;
  double constant_;
  std::optional<double> uniform_;
};

// Caller-supplied coefficients of the drift and shift kernels: N functions,
// all shared closures or all C-ABI functions (never mixed).
template <std::size_t N>
class CustomCoeffs {
 public:
  static CustomCoeffs closures(std::array<SharedCoeff, N> cs) {
    CustomCoeffs out;
    for (std::size_t k = 0; k < N; ++k) out.fns_[k] = CoeffFn::closure(std::move(cs[k]));
    return out;
  }
  static CustomCoeffs c_abi(std::array<CAbiCoeff, N> fs) {
    CustomCoeffs out;
    for (std::size_t k = 0; k < N; ++k) out.fns_[k] = CoeffFn::c_abi(fs[k]);
    return out;
  }

  bool is_c_abi() const { return fns_[0].form() == CoeffFn::Form::CAbi; }
  Result<double> eval(std::size_t k, double x) const { return fns_[k](x); }
  const CoeffFn& fn(std::size_t k) const { return fns_[k]; }

 private:
  CustomCoeffs() = default;
  std::array<CoeffFn, N> fns_;
};

// 2x2 matrix coefficient fields, written in row order (m00, m01, m10, m11).
class MatrixCoeffClosure {
 public:
  virtual ~MatrixCoeffClosure() = default;
  virtual Status eval(double x, double out[4]) const = 0;
};

using SharedMatrixCoeff = std::shared_ptr<const MatrixCoeffClosure>;

// q * I.
class ScaledIdentity2x2 final : public MatrixCoeffClosure {
 public:
  explicit ScaledIdentity2x2(double q) : q_(q) {}
  Status eval(double, double out[4]) const override {
    out[0] = q_;
    out[1] = 0.0;
    out[2] = 0.0;
    out[3] = q_;
    return ok_status();
  }

 private:
  double q_;
};

// [[0, q], [q, 0]].
class ScaledSwap2x2 final : public MatrixCoeffClosure {
 public:
  explicit ScaledSwap2x2(double q) : q_(q) {}
  Status eval(double, double out[4]) const override {
    out[0] = 0.0;
    out[1] = q_;
    out[2] = q_;
    out[3] = 0.0;
    return ok_status();
  }

 private:
  double q_;
};

// The zero matrix.
class Zero2x2 final : public MatrixCoeffClosure {
 public:
  Status eval(double, double out[4]) const override {
    out[0] = out[1] = out[2] = out[3] = 0.0;
    return ok_status();
  }
};

}  // namespace quorvane
