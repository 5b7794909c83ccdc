// Docstring text shared by the classes whose steps follow characteristics
// (core/foundation/transport_row.hpp says why the sample is what it is).
#pragma once

// What the sample at a characteristic's foot is, and the limit each boundary
// converges to as the step shrinks on a fixed grid, for the drift b of the
// class's equation u_t = b u_x (+ ...); the windows of a drift that varies,
// the orders measured with and without its zeros, the linear boundary's
// refusal and the feet kept per step size.
#define QV_TRANSPORT_LIMITS_DOC                                                                          \
  "The state at a characteristic's foot is the transport sample: the Lagrange interpolant of\n"          \
  "up to ten nodes around the foot's cell, and beyond an end the boundary's inflow value.\n"           \
  "Data leave through the end the drift points away from (xmin for b > 0), where the window\n"         \
  "leans up to two nodes into the grid; where they enter it reads the inflow value beyond the\n"      \
  "end (reflect, zero).  As the step shrinks on a fixed grid the state converges to the\n"             \
  "characteristic solution with that inflow (b > 0; mirrored for b < 0):\n"                           \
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
  "on 33 nodes of [0, 1], 10^2 and 10^4 steps both err by the grid's floor: 4.1e-4 (reflect,\n"         \
  "cos pi x), 2.2e-4 (zero, sin^3 pi x), 3.9e-7 (periodic, two Fourier modes), 2.1e-3 (linear,\n"      \
  "sin pi x + x/2).  Data leaving through an end keep the order there: a Gaussian carried out\n"      \
  "through xmin errs at the end node by 9.9e-6, 2.8e-7, 6.2e-9 on 51, 101, 201 nodes.\n"            \
  "\n"                                                                                                   \
  "With a drift that varies in space the window crosses the drift's isolated zeros and stops,\n"     \
  "one-sided, at a zero where data meet (b' > 0 there); within ten cells of zeros that are not\n"   \
  "isolated (another zero within ten cells, or the drift smaller than its change to a\n"             \
  "neighbour on more than two nodes) every zero bounds it, and where neighbouring feet move\n"        \
  "apart by half a cell or more it is two nodes.  With the midpoint characteristic the step is\n"     \
  "second order in time down to the grid's floor, with or without zeros: b = 0.3 + 0.2 sin 2 pi x\n" \
  "(period 1, u0 = exp(sin 2 pi x) cos 2 pi x, t = 1, 256 nodes) errs by 4.6e-3, 1.2e-3, 3.0e-4,\n"  \
  "7.7e-5 at 16 to 128 steps, and the floor falls at third order in dx or faster (4.8e-4,\n"          \
  "2.4e-6, 3.5e-8 on 64, 128, 256 nodes).  With zeros (b = x/2, -x/2, 0.1 sin(3 pi x + 0.3),\n"      \
  "periodic 0.1 sin(2 pi x + 0.3), with and without a reaction; 101 nodes) the error at 640\n"        \
  "steps is 1.8e-7 to 3.4e-6 against u0(X(x, t)) (dX/ds = b(X)), reached at second order in the\n"    \
  "step, and falls at third to fifth order in dx; next to a zero where data meet the one-sided\n"   \
  "window is about a grid-doubling behind a centred one (exp(-30 x^2) under b = x/2: 1.7e-5\n"       \
  "on 101 nodes).  Measured on drifts with zeros inside and at the ends, of one and of both\n"       \
  "signs, 9 to 129 nodes, 1e-5 to 6 cells per step: the one-step spectral radius is at most\n"       \
  "1 + 1e-14.  Where the drift has a zero at which data meet (b' > 0 there) the state turns into\n"  \
  "a jump there as t grows, and while it forms the values beside it overshoot the data's range:\n"  \
  "over 120 random drifts with 1 to 4 zeros (17 to 65 nodes, max|b| 0.01 to 0.5, tau 0.01 and\n"   \
  "0.1, reflect), runs to t = 1000 left the range by a median 1.2e-3 of it, by more than 1 % in\n"  \
  "32 (Shift1D with a = 0: 31), by at most 0.20 (4 zeros, 65 nodes, at t = 700).  Under the\n"      \
  "periodic boundary a\n"                                                                             \
  "drift (and reaction) array is read periodically between its last node and the period's end.\n"  \
  "\n"                                                                                                   \
  "The linear boundary takes data in beside a drift that varies within a bound kept over the\n"       \
  "state's history: its line continues the state by the end slope of the state's own nodes, and\n"  \
  "beside a varying drift that slope drifts from the characteristic solution's (the drift held\n"    \
  "beyond the end) at a rate R = |3 b_e - 4 b_e-1 + b_e-2| / (2 dx) + max(|b_e - 2 b_e-1 + b_e-2|,\n" \
  "|b_e-1 - 2 b_e-2 + b_e-3|) / dx (the drift's end slope plus its change per cell over the last\n"  \
  "three cells; measured rates stay within it: b = 1 + 0.3 x follows 0.3 on 17 to 1025 nodes, an\n" \
  "end-flat drift 0.08 to 0.42 of R).  A call is refused (kind='`OutOfDomain`') where exp(sum of\n"  \
  "R t over the calls since the state was built) - 1 would exceed 1e-3, naming the time left;\n"     \
  "the state is kept.  So a loop of short calls stops where one long call would (b = 1 + 0.3 x, 17\n" \
  "nodes: the second call of 0.003), b = 1 + 1e-12 x passes at every t, and 0.5 + 0.2 cos 2 pi x\n"  \
  "(flat at the end) passes t = 1e-3, 0.03, 0.1 on 17, 257, 1025 nodes with the constant drift's\n" \
  "error.  Beyond the bound the state would follow the drift continued smoothly past the end:\n"   \
  "b = 1 + 0.3 x ended 6.4 from the solution at t = 3 on 17 to 257 nodes.  The line's slope is read\n" \
  "from the data at the end, so where data enter its error is first order in dx, with a constant\n"  \
  "set by the data's curvature there: b = 0.5, t = 10, 10^5 steps, u0 = cos pi x + x/2 errs by\n"    \
  "0.29, 0.15, 0.073 on 33, 65, 129 nodes, sin pi x + x/2 (straight at x = 1) by 6.8e-3, 1.7e-3,\n"  \
  "4.3e-4; 100 steps of the first err by 0.19, 4.6e-4, 5.8e-5.\n"                                 \
  "\n"                                                                                                   \
  "A single step computes each node's foot, its weights and its reaction factor and applies them\n"  \
  "at once, as cheaply as a step that keeps nothing.  A step size used twice, in one call or in\n"   \
  "two, has them computed once into a table (104 bytes per node for DriftReaction1D, 128 for\n"     \
  "Shift1D) that later steps apply, kept for the object's last two step sizes in the process's\n"  \
  "store of kept memory under its one cap (an eighth of the memory the process may use), the\n"     \
  "least recently used of every object giving way first; a table is made only where two of its\n"  \
  "size fit under the cap beside the arrays of a loop of calls, and otherwise every step computes\n" \
  "its feet again.  A varying drift is read at the nodes once, with where its zeros crowd (10\n"    \
  "bytes per node, kept alike).  Ctrl-C is seen within a stride of nodes of any of that work.\n"
