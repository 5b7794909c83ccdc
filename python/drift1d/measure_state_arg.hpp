// The Python class MeasureState, its argument converters and the conversion of
// an atom list into the (positions, weights) arrays Python sees.
#pragma once

#include <cstddef>
#include <span>

#include "binding/args.hpp"
#include "binding/class_builder.hpp"
#include "drift1d/measure_state.hpp"
#include "module/convert_floats.hpp"

namespace quorvane::py {

// The MeasureState given as argument i, borrowed exclusively / shared for as
// long as the holder lives: a wrong type is the argument error of that
// parameter, an instance already borrowed the borrow error.
PyResult<Exclusive<MeasureState>> extract_measure_state_mut(const Args& args, std::size_t i);
PyResult<Shared<MeasureState>> extract_measure_state_ref(const Args& args, std::size_t i);

// (positions, weights): two new float64 arrays in atom order; the copy runs
// without the interpreter lock (the atoms must stay unchanged meanwhile: a
// borrow of their owner) and polls for interrupts (a KeyboardInterrupt then,
// and no arrays).
PyResult<Ref> atoms_to_arrays(std::span<const DiracAtom> atoms);

// The two arrays of a measure held for a compute phase (bulk arrays; other
// sequences are converted now), a TypeError naming the one that does not
// convert: positions of any length, then weights of one per position
// ("weights must be a numpy.ndarray[float64] or a sequence of 8 floats (one
// per position)").
struct HeldAtoms {
  HeldF64 positions;
  HeldF64 weights;
};
PyResult<HeldAtoms> hold_atoms(PyObject* positions, PyObject* weights);

}  // namespace quorvane::py
