// Docstring text of the refusals, under the linear boundary, of an answer
// that the data entering at an end do not determine at double precision or
// that overflows there (core/drift1d/entering_growth.hpp).
#pragma once

// Kind lines of the Raises section of an evolution that checks, before any
// step, the ends where data enter under "linear".
#define QV_ENTERING_RAISES_DOC                                                                           \
  "    Under \"linear\", before any step, where the drift grows outwards at an end where data\n"        \
  "    enter: kind='`OutOfDomain`' if the data there are too flat for their own slope to outweigh\n"   \
  "    the rounding the drift stretches (beyond 1e-6 of the answer), so that the answer is not\n"     \
  "    determined at double precision (the message names the largest t that is, in four digits\n"     \
  "    that pass: u0 = 0.7 beside b = 3x on 65 nodes in 48 steps, t <= 3.49 (adaptive: 3.447),\n"    \
  "    where every drift class is within 2.1e-8 of 0.7); kind='`NanInf`' if the data's own answer\n" \
  "    there passes the largest double.\n"
