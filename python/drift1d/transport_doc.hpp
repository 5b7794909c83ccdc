// Docstring text shared by the classes whose steps follow characteristics
// (core/foundation/transport_row.hpp says why the sample is what it is).
#pragma once

// What the sample at a characteristic's foot is, and the limit each boundary
// converges to as the step shrinks on a fixed grid, for the drift b of the
// class's equation u_t = b u_x (+ ...); the windows of a drift that varies,
// the orders measured with and without its zeros, the linear boundary's
// one outside and the feet kept per step size.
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
  "Under the linear boundary one outside serves the data and the coefficients: beyond an end the\n"  \
  "state and every coefficient a step reads there (the drift at a midpoint, the reaction at a\n"     \
  "foot) continue by their own lines, the end value plus the one-sided second-order slope of the\n"  \
  "end nodes times the distance.  A constant continues as itself.  So every class solves one\n"      \
  "problem, whose limit is the far-field condition u_xx = 0 at the end; with a uniform reaction\n"   \
  "the characteristics of the drift continued by its line are its reference.  Where a reaction\n"   \
  "varies at an end where data enter, the far-field problem itself is: beyond the end the state is\n" \
  "the line of the end's value and slope, which follow u_t = b u_x + c u and (u_x)_t = (b' + c) u_x\n" \
  "+ c' u there, and DriftReaction1D gives a foot beyond that end their values carried over the\n"  \
  "time its characteristic spends beyond the end (a 2x2 exponential in closed form), times the\n"   \
  "reaction integrated within the grid, at every step size.  b = 1 + 0.3x, c = -0.5 + 0.8x, u0 =\n" \
  "sin pi x + x/2, t = 1 in 4000 steps: DriftReaction1D errs by 2.3e-3, 4.1e-4, 1.1e-4 on 65, 257,\n" \
  "1025 nodes, while the characteristics with the reaction continued by its line lie 0.37 of the\n" \
  "solution's size away.  One step of the whole time and steps of tau L down to 0.01 give one\n"    \
  "answer (b = 1 + 0.2x with c = 0.3 - 0.5x at t = 3, 1 - 0.3x with -0.2 + 0.4x at t = 4, 1 + 0.3x\n" \
  "with -0.5 + 0.8x and 1 - 0.3x with -1 + 0.8x at t = 10, data entering at either end): within\n"  \
  "1.3e-3, 7.9e-5, 4.9e-6 of the far-field solution in one step on 65, 257, 1025 nodes, within\n"   \
  "3.7e-2, 1.6e-3, 9.9e-5 at tau L = 0.01, the grid's floor growing with the number of steps\n"     \
  "most where the feet move about a cell a step (b = 1 + 0.3x with -0.5 + 0.8x, t = 3, 257 nodes:\n" \
  "9.9e-5, 4.2e-4, 7.3e-3, 1.0e-3 in 10, 100, 1000, 10^4 steps): the data entering there are\n"     \
  "curved, and the sample in the end cell reads its two nodes.\n"                                   \
  "Beside a drift that grows towards an end where data enter, the end slope grows by\n"             \
  "e^(b'(end) t): that is the problem's own\n"                                                       \
  "solution (for data straight near the end, exactly straight there), not an error.  Each step\n"  \
  "reads the line off its own data, its slope from differences and, where the data there are one\n" \
  "line, over the cells the feet move beyond the end, so a constant stays exactly that constant\n" \
  "and a run is refused for its length only where its answer overflows (see evolve).  The one-step spectral\n"    \
  "radius against exp(tau max(b'(end), 0)), both\n"                                                 \
  "classes with a = 0: beside 1 + 0.3x at most that (Shift1D below it by its first order);\n"       \
  "beside 0.5 + 0.2 cos 2 pi x (flat at the end) above it by 0.070, 0.040, 0.018, 0.0068, 0.0012\n"  \
  "per unit time on 17 to 257 nodes at tau = 0.001, and by nothing from tau = 0.03 on 33 nodes or\n" \
  "more; beside 1 + 0.3x + 0.05 (1 - cos 6 pi x), curved at the end, by up to 0.16\n"              \
  "(DriftReaction1D) and 0.14 (Shift1D) per unit time at tau from 0.001 to 0.03, not falling\n"     \
  "with dx (0.037 and 0.013 on 257 nodes).  One call, a loop of calls and an object\n"             \
  "rebuilt from values() give the same answer.  b = 1 + 0.3x, u0 = sin pi x + x/2 on [0, 1],\n"  \
  "t = 1 in 1000 steps: DriftReaction1D.with_arrays errs by 2.8e-4 and 4.6e-5, Shift1D.with_arrays\n" \
  "by 2.2e-4 and 1.4e-4 of the solution's size on 65 and 257 nodes.  A European call in time to\n" \
  "maturity (Shift1D.with_arrays on [0, 300], 601 nodes, a = 0.02 x^2, b = 0.05 x, c = -0.05,\n"  \
  "u0 = max(x - 100, 0)) is within 9.0e-4 of the closed form on 50 <= x <= 200 at t = 1 in 1000\n" \
  "steps (3.3e-3 at t = 5 in 5000), its end slope 0.999999 (0.99844; delta 0.99940).  The\n"         \
  "line's slope is read from the data at the end, so where data enter its error is first order\n"    \
  "in dx, with a constant set by the data's curvature there: b = 0.5, t = 10, 10^5 steps, u0 =\n"    \
  "cos pi x + x/2 errs by 0.29, 0.15, 0.073 on 33, 65, 129 nodes, sin pi x + x/2 (straight at\n"     \
  "x = 1) by 6.8e-3, 1.7e-3, 4.3e-4; 100 steps of the first err by 0.19, 4.6e-4, 5.8e-5.\n"          \
  "\n"                                                                                                   \
  "Long steps under linear.  A step takes each node's value at the foot of its characteristic.\n"  \
  "Beside a drift that varies, DriftReaction1D's foot is the characteristic of the continued drift\n" \
  "at every step size (Shift1D's drift sample follows a rule of its own, below; L is the drift's\n" \
  "slope bound: its largest change between neighbouring nodes per unit length, and the slopes of\n" \
  "its end lines).  The characteristic is integrated (Runge-Kutta substeps of tau L <= 0.1, and\n"  \
  "beyond the end the line's flow in closed form; the reaction along the same path), so a foot\n"  \
  "never moves away from a rest point it approaches nor across the grid, and an entering line is\n" \
  "stretched by exactly e^(b' tau).  b = 1 -+ 0.3x on 65 nodes, u0 = sin pi x + x/2, tau |b'| from\n" \
  "0.03 to 5, 10 and 100 steps, data entering at either end: DriftReaction1D within 7e-6 of the\n"  \
  "continued-drift characteristics.  A midpoint foot would err by about (tau L)^3 a step, above the\n"   \
  "integrated foot's error from tau L = 0.003 up and as much at 0.001 (1 + 0.3x, 10 steps, 257\n"   \
  "nodes: 1.7e-5, 5.5e-4, 1.3e-2 at tau L = 0.01, 0.05, 0.2 against 3.2e-8, 6.8e-8, 1.3e-7; 0.30 in\n" \
  "100 steps at 0.3, a growth of e^30), so DriftReaction1D takes it nowhere there.  The integrated\n" \
  "foot costs up to ceil(tau L / 0.1) substeps a node (2.1 s for 10^5 nodes at the most, 2048),\n"  \
  "once for a step size; a step\n"                                                                  \
  "with tau L (2 tau L for Shift1D) above 204.8, or whose feet would move beyond the\n"            \
  "representable grid range (2^52 cells; beside 1 + 0.3x on 65 nodes from tau = 101.3 on, where\n"  \
  "tau L = 204.8 would be 682.7), is refused as CflViolated, naming the largest step that passes;\n" \
  "a drift whose node values change faster than the largest double per unit length is refused\n"   \
  "as NanInf.  The rule reads the drift through tau b only: b s with t / s takes the same steps\n" \
  "(s from 1e-301 to 1e300: the same values to 2.1e-10).\n"                                         \
  "Shift1D averages its drift sample with the node's own value, so the\n"       \
  "integrated foot would stretch a line entering where the drift grows by (1 + e^(2 b' tau))/2 a\n" \
  "step, cosh(b' tau) more than the problem's e^(b' tau): beside such an end Shift1D keeps its\n"   \
  "own foot x + 2 b tau (1 + b' tau a step) and refuses steps with tau b'(end) > 0.25, naming one\n" \
  "that passes (beside 1 + 0.3x: tau <= 0.8333); elsewhere it keeps its own foot while\n"        \
  "2 tau L <= 1.5, where that foot is the more accurate, and integrates it beyond (its docstring\n" \
  "gives the figures).  shift1d_coeff_grad takes the steps whose drift sample is the own foot and\n" \
  "refuses the others, naming the largest one it takes.  With a diffusion\n"                    \
  "(Shift1D) the steps converge at order 1/2 in tau unless the solution is straight near a linear\n" \
  "end, its diffusion samples there reading the line where the solution curves: the call of the\n" \
  "Shift1D docstring at sigma = 0.4, t = 5 errs by 0.087,\n"                                       \
  "0.042, 0.019 on 50 <= x <= 200 at 5000, 20000, 80000 steps against the method of lines of its\n" \
  "far-field problem on 2401 nodes.\n"                                                               \
  "\n"                                                                                                   \
  "A single step computes each node's foot, its weights and its reaction factor and applies them\n"  \
  "at once, as cheaply as a step that keeps nothing.  A step size used twice, in one call or in\n"   \
  "two, has them computed once into a table (104 bytes per node for DriftReaction1D, 128 for\n"     \
  "Shift1D, which builds it at the first call where its drift samples are integrated: 10^5 nodes,\n" \
  "2 tau L = 10, 0.86 s, then 5 ms a call; DriftReaction1D at the first call where its feet are\n"   \
  "integrated: 10^5 nodes beside 1 - 0.3x, tau L = 3, 0.10 s, then 1 ms) that later steps apply,\n" \
  "kept for the object's last two step sizes in the process's\n"                                   \
  "store of kept memory under its one cap (an eighth of the memory the process may use), the\n"     \
  "least recently used of every object giving way first; a table is made only where two of its\n"  \
  "size fit under the cap beside the arrays of a loop of calls, and otherwise every step computes\n" \
  "its feet again.  A varying drift is read at the nodes once, with where its zeros crowd (10\n"    \
  "bytes per node, kept alike).  Ctrl-C is seen within a stride of nodes of any of that work.\n"
