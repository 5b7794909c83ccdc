// Docstring text shared by the classes whose steps follow characteristics
// (core/foundation/transport_sample.hpp says why the sample is what it is).
#pragma once

// What the sample at a characteristic's foot is, and the limit each boundary
// converges to as the step shrinks on a fixed grid, for the drift b of the
// class's equation u_t = b u_x (+ ...).
#define QV_TRANSPORT_LIMITS_DOC                                                                          \
  "The state at a characteristic's foot is the transport sample: the Lagrange interpolant of\n"          \
  "up to ten nodes centred on the foot's cell, never reading beyond the grid (linear in the two\n"      \
  "end cells), and beyond an end the boundary's inflow value.  Data leave through the end the\n"        \
  "drift points away from (xmin for b > 0), and as the step shrinks on a fixed grid the state\n"       \
  "converges to the characteristic solution with that inflow (b > 0; mirrored for b < 0):\n"           \
  "\n"                                                                                                   \
  "- reflect: u0(min(x + b t, xmax)), the end value held where the data enter;\n"                      \
  "- zero: u0(x + b t) inside, 0 beyond;\n"                                                              \
  "- periodic: u0 transported on the period n*dx the policy wraps with;\n"                              \
  "- linear: u0 continued beyond xmax by the boundary's line (its end value and one-sided\n"           \
  "  second-order slope), transported; the slope it takes in errs by O(dx).\n"                          \
  "\n"                                                                                                   \
  "With a constant drift no step size grows a state: the one-step spectral radius is at most\n"        \
  "1 on 5 to 33 nodes for shifts of 1e-6 to 6.3 cells, both signs of b (the lines the linear\n"       \
  "boundary moves excepted: they move exactly).  Against those limits at t = 1 with b = 0.5\n"          \
  "on 33 nodes of [0, 1], 10^2 and 10^4 steps both err by the grid's floor: 1.6e-3 (reflect,\n"         \
  "cos pi x), 1.1e-2 (zero, sin^3 pi x), 3.9e-7 (periodic, two Fourier modes), 3.7e-3 (linear,\n"      \
  "sin pi x + x/2).\n"
