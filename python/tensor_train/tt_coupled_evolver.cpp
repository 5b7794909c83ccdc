// TtCoupledEvolver: the separable tensor-train evolver plus mixed second
// derivatives between chosen pairs of neighbouring axes, applied exactly in
// Fourier space by pair factors.  The steps run on the calling thread with
// the interpreter lock released.
#include <cmath>
#include <string>

#include "binding/entry.hpp"
#include "module/registry.hpp"
#include "tensor_train/tt_coupled.hpp"
#include "tensor_train/tt_evolver_frame.hpp"
#include "tensor_train/tt_state_arg.hpp"

namespace quorvane::py {

namespace {

// Prefix of every message raised here, passed as the class name to read_separable_coefficients and
// check_separable_lengths so that their messages name this class too.
constexpr const char* kCls = "TtCoupledEvolver";

// Python binding whose payload is a CoupledTtChernoff: tt_coupled_new builds it and evolve borrows
// it shared; desc gives the type's spec.
struct TtCoupledEvolverClass : ClassBase<TtCoupledEvolverClass, CoupledTtChernoff> {
  static const ClassSpec& desc();
};

// Unlike the helper of the same name in tt_evolver_frame.cpp, this one adds the ": " itself, e.g.
// prefixed("pair rho is non-finite") gives "TtCoupledEvolver: pair rho is non-finite".
std::string prefixed(const std::string& rest) { return std::string(kCls) + ": " + rest; }

// The order here fixes the argument positions used below: a=0, b=1, c=2, coupling=3, dom_min=4,
// dom_max=5, eps_round=6.
constexpr Param kNewParams[] = {{"a"}, {"b"}, {"c"}, {"coupling"}, {"dom_min"}, {"dom_max"}, {"eps_round"}};
constexpr ArgSpec kNewSpec{"TtCoupledEvolver", "__new__", kNewParams};
// Must equal the index of "coupling" in kNewParams; it is the position read_separable_coefficients
// checks as a tuple and the one coupling_item reads from.
constexpr std::size_t kCouplingArg = 3;

// (j, k, rho) triples of a Pairs coupling; any conversion failure is None,
// except an error that no converter may hide (a KeyboardInterrupt), returned.
PyResult<std::optional<std::vector<TtPair>>> pair_triples(PyObject* list) {
  using Triples = std::optional<std::vector<TtPair>>;
  // A str is itself a sequence, so it is refused here, which keeps "abc" from being read as a list
  // of characters; a non-sequence gives the empty optional, which read_coupling reports as
  // malformed pairs.
  if (PyUnicode_Check(list) || !PySequence_Check(list)) return Triples{};
  Ref seq = Ref::steal(PySequence_Fast(list, "pairs"));
  if (!seq) {
    // A failed PySequence_Fast leaves an exception set; it is taken out here, and only an error
    // that propagates is returned, while any other becomes the empty optional.
    PendingError failed = PendingError::fetch();
    if (failed.propagates()) return failed;
    return Triples{};
  }
  std::vector<TtPair> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* t = PySequence_Fast_GET_ITEM(seq.get(), i);
    // Each item must be a tuple of exactly three; a list such as [0, 1, 0.5] or a 2-tuple makes
    // the whole pair list malformed.
    if (!PyTuple_Check(t) || PyTuple_Size(t) != 3) return Triples{};
    // The three conversions are chained: once j fails, its error is carried through k and rho
    // without converting the later items, so the single check of rho below covers all three.
    PyResult<std::size_t> j = to_usize(PyTuple_GetItem(t, 0), "j");
    PyResult<std::size_t> k =
        j.ok() ? to_usize(PyTuple_GetItem(t, 1), "k") : PyResult<std::size_t>(std::move(j).error());
    PyResult<double> rho = k.ok() ? to_f64(PyTuple_GetItem(t, 2)) : PyResult<double>(std::move(k).error());
    if (!rho.ok()) {
      if (rho.error().propagates()) return std::move(rho).error();
      return Triples{};
    }
    // j and k are known to hold values here, because rho can only be ok when both of them were.
    out.push_back(TtPair{j.value(), k.value(), rho.value()});
  }
  // An empty list gives an empty vector, not the empty optional, so ("Pairs", []) is accepted as a
  // coupling with no pairs.
  return Triples{std::move(out)};
}

// Quoted in the message for an empty coupling tuple, so the user sees all three accepted forms.
constexpr const char* kCouplingForms = "(\"None\",), (\"Tridiagonal\", rho) or (\"Pairs\", [(j, k, rho), ...])";

// Item i of the coupling tuple (already known to be a tuple); a missing item
// is the argument error naming coupling and what it lacks.
PyResult<Ref> coupling_item(const Args& args, Py_ssize_t i, const std::string& missing) {
  PyObject* tuple = args.get(kCouplingArg);
  // PyTuple_Size returns -1 with an exception set on failure; that exception is returned as the
  // error.
  const Py_ssize_t size = PyTuple_Size(tuple);
  if (size < 0) return PendingError::fetch();
  // For ("Tridiagonal",) the size is 1 and i is 1, so the TypeError is attached to the coupling
  // argument and carries the text the caller supplied.
  if (i >= size) return args.argument_error(kCouplingArg, PendingError::type_error(missing));
  return Ref::ref(PyTuple_GET_ITEM(tuple, i));
}

// The coupling tuple: ("None",), ("Tridiagonal", rho) or ("Pairs", [(j, k, rho), ...]).
PyResult<TtCoupling> read_coupling(const Args& args, std::size_t d) {
  // Item 0 is the tag. Items after the ones a form reads are never looked at, so ("None", 5) and
  // ("Tridiagonal", 0.3, 7) are both accepted.
  QV_PY_ASSIGN(Ref head, coupling_item(args, 0, std::string("empty tuple; expected ") + kCouplingForms));
  PyResult<std::string_view> tag = to_str(head.get());
  // A tag that is not a str is an argument error on coupling rather than an unknown tag.
  if (!tag.ok()) return args.argument_error(kCouplingArg, std::move(tag).error());
  TtCoupling coupling;
  // "None" returns the default-constructed coupling.
  if (tag.value() == "None") return coupling;
  // Tags are compared exactly, so "tridiagonal" falls through to the unknown-tag error.
  if (tag.value() == "Tridiagonal") {
    QV_PY_ASSIGN(Ref item, coupling_item(args, 1, "(\"Tridiagonal\",) lacks rho; expected (\"Tridiagonal\", rho)"));
    PyResult<double> rho = to_f64(item.get());
    // A rho that does not convert and a non-finite rho both give NanInf. No bound on |rho| is
    // checked for this form here, because tt_coupled_new's |rho| < 1 loop only visits Pairs
    // entries.
    if (!rho.ok()) return make_py_error(ReportKind::NanInf, prefixed("Tridiagonal rho must be float"));
    if (!std::isfinite(rho.value())) return make_py_error(ReportKind::NanInf, prefixed("Tridiagonal rho is non-finite"));
    coupling.kind = TtCoupling::Kind::Tridiagonal;
    coupling.rho = rho.value();
    return coupling;
  }
  if (tag.value() == "Pairs") {
    QV_PY_ASSIGN(Ref item, coupling_item(args, 1,
                                         "(\"Pairs\",) lacks the pair list; expected (\"Pairs\", [(j, k, rho), ...])"));
    QV_PY_ASSIGN(std::optional<std::vector<TtPair>> pairs, pair_triples(item.get()));
    // Any malformed pair list (a str, a non-sequence, a bad item) is reported as GridMismatch with
    // one message.
    if (!pairs) return make_py_error(ReportKind::GridMismatch, prefixed("Pairs expects list of (j, k, rho) tuples"));
    for (const TtPair& p : *pairs) {
      // Indices are checked against d, the length of a; with d = 3, (2, 3, 0.1) is out of range.
      // Neither duplicate pairs nor their order are checked here.
      if (p.j >= d || p.k >= d) return make_py_error(ReportKind::GridMismatch, prefixed("pair axis index out of range"));
      if (!std::isfinite(p.rho)) return make_py_error(ReportKind::NanInf, prefixed("pair rho is non-finite"));
    }
    coupling.kind = TtCoupling::Kind::Pairs;
    coupling.pairs = std::move(*pairs);
    return coupling;
  }
  // A str tag other than the three forms is OutOfDomain, and the message quotes the tag as given.
  return make_py_error(ReportKind::OutOfDomain, prefixed("unknown coupling tag '" + std::string(tag.value()) +
                                                         "'; expected None/Tridiagonal/Pairs"));
}

PyResult<Ref> tt_coupled_new(PyTypeObject* cls, const Args& args) {
  // Coefficients are read first, and that reading also checks that coupling is a tuple, so a
  // non-tuple coupling fails with TypeError before any tag is read.
  QV_PY_ASSIGN(SeparableCoefficients k, read_separable_coefficients(args, {0, 1, 2, kCouplingArg, 4, 5, 6}, kCls));
  // d is k.a.size(), which read_separable_coefficients has already required to be non-empty.
  QV_PY_ASSIGN(TtCoupling coupling, read_coupling(args, k.a.size()));
  // Drift is refused before the length check, so a b of the wrong length that holds a non-zero
  // entry is reported as drift.
  for (std::size_t i = 0; i < k.b.size(); ++i)
    if (k.b[i] != 0.0)
      return make_py_error(ReportKind::OutOfDomain,
                           prefixed("b[" + format_integer(i) + "] != 0 (this evolver takes no drift)"));
  // Only Pairs entries reach this loop. A pair may be given in either order: (2, 1) is taken as lo
  // 1, hi 2, while (1, 1) has hi == lo and is refused as not adjacent.
  for (const TtPair& p : coupling.pairs) {
    const std::size_t lo = std::min(p.j, p.k), hi = std::max(p.j, p.k);
    // The adjacency message names the pair in the order given, while the SPD message below names
    // lo and hi.
    const std::string names = "pair (" + format_integer(p.j) + "," + format_integer(p.k) + ")";
    if (hi != lo + 1) return make_py_error(ReportKind::OutOfDomain, prefixed(names + " is not adjacent"));
    // The pair block [[a_lo, r], [r, a_hi]], r = rho·√(a_lo·a_hi), has the
    // determinant a_lo·a_hi·(1 − rho²): positive definite exactly when |rho| < 1
    // (for positive diffusions; a zero one is refused by the evolve's check of
    // the degree-scaled blocks).
    if (!(std::fabs(p.rho) < 1.0)) {
      // The determinant is computed only for the message. With a = [1, 2] and rho = 1.5 it is 2·(1
      // − 2.25) = −2.5, and with rho = 1 it is 0. A NaN rho cannot get here, because read_coupling
      // refused non-finite rho.
      const double det = (k.a[lo] * k.a[hi]) * (1.0 - p.rho * p.rho);
      return make_py_error(ReportKind::OutOfDomain,
                           prefixed("pair (" + format_integer(lo) + "," + format_integer(hi) +
                                    ") block is not SPD (det=" + format_exp3(det) + ")"));
    }
  }
  // Lengths are checked last, so value, coupling and drift errors come before a length mismatch;
  // pair indices were already checked against the length of a.
  QV_PY_TRY(check_separable_lengths(k, kCls));
  // The vectors are moved into the separable part, and c and eps_round are passed by value.
  return TtCoupledEvolverClass::create(
      cls, CoupledTtChernoff{TtChernoff{std::move(k.a), std::move(k.b), std::move(k.domain), k.c, k.eps_round},
                             std::move(coupling)});
}

constexpr Param kEvolveParams[] = {{"state"}, {"t_final"}, {"n_steps", kRequired, 1}};
constexpr ArgSpec kEvolveSpec{"TtCoupledEvolver", "evolve", kEvolveParams};

// Arguments are checked and the pair factors built before any step runs, so every failure up to
// run_tt_steps returns with the state untouched.
PyResult<Ref> tt_coupled_evolve(PyObject* self, const Args& args) {
  constexpr const char* where = "TtCoupledEvolver.evolve";
  // The evolver is only borrowed shared, while the state is extracted mutably, since the steps
  // replace its cores.
  QV_PY_ASSIGN(auto ev, TtCoupledEvolverClass::borrow_shared(self));
  QV_PY_ASSIGN(auto state, extract_state_mut(args, 0));
  QV_PY_ASSIGN(const double t_final, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize(2));
  // check_evolve_args also refuses a state whose axis count differs from the evolver's.
  QV_PY_ASSIGN(const double tau, check_evolve_args(t_final, n_steps, ev->ndim(), state->ndim(), where));
  // Checked once before any work. The message gives the factor as 1 + c*tau, so c = -4, t_final =
  // 1 and n_steps = 2 give tau = 0.5 and a factor of -1, which is refused.
  QV_PY_TRY(check_reaction_factor(ev->separable.reaction_factor(tau), where));
  const CoupledTtChernoff& chernoff = *ev;
  // The separable step's own check runs on the state's cores before the pair factors are built.
  if (const Status s = chernoff.separable.check_step(state->cores, tau); !s.ok()) return core_error_to_py(s.error());
  // The pair factors are dense exponentials: computed without the lock too.
  QV_PY_ASSIGN(const CoupledTtChernoff::PairFactors f, compute([&] { return chernoff.precompute(state->cores, tau); }));
  // The lambda captures tau and the factors by reference; run_tt_steps calls it n_steps times on
  // its working copy of the cores.
  QV_PY_TRY(run_tt_steps(*state, n_steps, [&](std::vector<TtCore>& cores, long long& exponent, WorkPoll& poll) {
                           return chernoff.step(cores, tau, f, exponent, poll);
                         }));
  // The result is left in the state, so evolve returns None.
  return Ref::ref(Py_None);
}

// CPython stops reading the table at the all-null entry at its end.
PyMethodDef kMethods[] = {
    tt_evolver_ndim_method<TtCoupledEvolverClass>(),
    fastcall_method<kEvolveSpec, &tt_coupled_evolve>(
        "evolve", QV_TT_EVOLVE_DOC_HEAD
        "    kind='`OutOfDomain`' if the reaction factor 1 + c*tau is <= 0, a pair block\n"
        "    scaled by the axis degrees is not positive definite (a Tridiagonal chain of 4\n"
        "    or more axes with |rho| >= 0.5, of 3 with |rho| >= 1/sqrt(2)), or a pair is not\n"
        "    given as (j, j+1), or if a step shifts an axis by 2^52 cells or more.\n" QV_TT_EVOLVE_DOC_TAIL),
    {nullptr, nullptr, 0, nullptr}};

// The spec is built on the first call as a function-local static, and that same object is returned
// after.
const ClassSpec& TtCoupledEvolverClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "TtCoupledEvolver",
      .doc = "TtCoupledEvolver(a, b, c, coupling, dom_min, dom_max, eps_round)\n--\n\n"
             "Coupled tensor-train Chernoff evolver: TtEvolver plus mixed second derivatives\n"
             "between neighbouring axes, applied by pair factors exp(tau L_pair).\n"
             "\n"
             "An axis in deg_j coupled pairs hands its diffusion to them (c_j = a_j / deg_j);\n"
             "pair (j, j+1, rho) gets c_j Delta_j + c_{j+1} Delta_{j+1} + 2 rho sqrt(a_j a_{j+1})\n"
             "D_j D_{j+1} (periodic second and central differences), applied exactly in Fourier\n"
             "space, and its bond is re-split by a truncated SVD at eps_round.  Axes in no pair\n"
             "keep the one-axis factor of TtEvolver.  One pair runs with tau; several pairs in\n"
             "the palindromic order P_1 .. P_m, P_m .. P_1 with tau/2 each.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "a : sequence of float\n"
             "    Per-axis diffusion coefficients, finite and >= 0.\n"
             "b : sequence of float\n"
             "    Per-axis drift coefficients; must be 0.0.\n"
             "c : float\n"
             "    Scalar reaction coefficient, finite.\n"
             "coupling : tuple\n"
             "    (\"None\",) for no coupling, (\"Tridiagonal\", rho) for the nearest-neighbour\n"
             "    chain, (\"Pairs\", [(j, k, rho), ...]) for explicit adjacent pairs.  The\n"
             "    constructor takes any finite rho (for Pairs |rho| < 1); the first evolve\n"
             "    refuses a pair (j, k) whose block with the degree-divided diffusions,\n"
             "    [[c_j, r], [r, c_k]], r = rho sqrt(a_j a_k), is not positive definite, that is\n"
             "    unless rho^2 < 1 / (deg_j deg_k) and a_j, a_k > 0.  A Tridiagonal chain thus\n"
             "    needs |rho| < 1 on 2 axes, |rho| < 1/sqrt(2) on 3 and |rho| < 0.5 on 4 or more.\n"
             "dom_min, dom_max : sequence of float\n"
             "    Per-axis domain bounds, finite, each upper bound above its lower bound.\n"
             "eps_round : float\n"
             "    Relative tolerance of the pair splits and the rounding, finite.  A split keeps\n"
             "    the directions above eps_round times its largest singular value, never those\n"
             "    at the rounding level (2^-52 times the pair's norm), which carry nothing: so\n"
             "    0 or a negative value (no truncation) gives the step at 1e-15 to rounding, and\n"
             "    equals the Fourier multiplier of the scheme to rounding (measured 6e-16 to\n"
             "    3.3e-15 relative on 3 to 6 axes, one and four steps).\n"
             "\n"
             "Raises\n"
             "------\n"
             "QuorvaneError\n"
             "    kind='`OutOfDomain`' for a non-zero b[j], an unknown coupling tag, a\n"
             "    non-adjacent pair or a pair with |rho| >= 1 (its block\n"
             "    [[a_j, rho sqrt(a_j a_k)], [rho sqrt(a_j a_k), a_k]] is then not positive definite).\n"
             "    kind='`GridMismatch`' for an empty axis list, malformed pairs, a pair axis\n"
             "    out of range, or b or the domain pairs not of the length of a.\n"
             "    kind='`NanInf`' for non-finite inputs, a negative a[j] or an invalid domain.\n"
             "TypeError\n"
             "    If an argument does not convert (coupling must be a tuple), or the coupling\n"
             "    tuple lacks its tag or its parameter (the message names what is missing).\n",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kMethods,
      .tp_new = &new_entry<kNewSpec, &tt_coupled_new>,
  });
  return s;
}

}  // namespace

}  // namespace quorvane::py

// Registers the class under the Python name TtCoupledEvolver.
QV_REGISTER_CLASS(TtCoupledEvolver, TtCoupledEvolverClass)
