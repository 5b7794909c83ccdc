// Docstring text of the refusal, under the linear boundary, of an answer
// that overflows at an end where data enter (core/drift1d/entering_overflow.hpp).
#pragma once

// Kind line of the Raises section of an evolution that checks, before any
// step, the ends where data enter under "linear".
#define QV_ENTERING_RAISES_DOC                                                                           \
  "    kind='`NanInf`' under \"linear\", before any step, if the data's own answer at an end where\n"    \
  "    data enter, stretched by a drift that grows outwards there, passes 1e308 (the line there\n"      \
  "    is read from the data, so a constant is never refused), naming the largest t that passes.\n"
