// Docstring text shared by the classes whose steps follow characteristics
// (core/foundation/transport_row.hpp says why the sample is what it is).
#pragma once

// What the sample at a characteristic's foot is and the limit each boundary
// converges to as the step shrinks, for the drift b of the class's equation
// u_t = b u_x (+ ...).  The measured orders, errors and costs are in
// docs/guide.md ("Drift and obstacles").
#define QV_TRANSPORT_LIMITS_DOC                                                                          \
  "The transport sample is the Lagrange interpolant of up to ten nodes around the foot's cell;\n"      \
  "with a drift that varies its window stops at the drift's zeros where data meet.  Data leave\n"    \
  "through the end the drift points away from (xmin for b > 0) and the boundary's inflow value\n"    \
  "enters at the other: the end value (reflect), 0 (zero), the data wrapped on the period n*dx\n"   \
  "(periodic), the data's line (linear).  As the step shrinks on a fixed grid the state converges\n" \
  "to that characteristic solution.\n"

// The lines where data enter under linear, for the 1-D classes that read
// them once and carry them: `carry` says by which map (a sentence's end and a
// newline), `loops` which routes give the one call's answer bit for bit.
#define QV_LINEAR_CARRIED_LINES_DOC(carry, loops)                                                        \
  "The object reads each end's line where data enter once, from the data it is built with, and\n"     \
  "carries it through every step and call " carry                                                      \
  "Equal values map to that value exactly: a constant stays exactly that constant (times\n"          \
  "exp(c t) under a uniform c) in every route.  " loops " give the one call's answer bit for bit,\n"  \
  "while an object rebuilt from ``values()`` reads its lines afresh from those rounded values: a\n"  \
  "new problem, whose rounding is carried over the cells the feet move.  docs/guide.md (\"Drift\n"  \
  "and obstacles\") gives the measured errors, orders and costs, and what a rebuild costs.\n"
