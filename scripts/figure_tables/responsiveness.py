"""The wall-clock side of the interrupt and lock tests: how long a ticking Python thread waits
during a set-up call, and how soon the call answers SIGINT (bench/responsiveness.py)."""
from .common import ROOT, Row, Table, load
from .speed import load_text

# The calls of bench/responsiveness.py shown in measured.md (the benchmark times all of its table).
RESPONSIVENESS_CALLS = ["Graph.from_edges", "Laplacian.from_csr", "Laplacian.to_dense", "StrangGraph.from_path",
                        "GraphKrylov", "QuantumGraphHeat", "SymmetricOperator.from_csr",
                        "assemble_conservative_csr_1d", "Heat1D", "Schrodinger1D.with_potential",
                        "NonSeparable2D(2-D u0)", "AnisotropicShiftND3", "TtState", "MeasureState",
                        "AdjointFokkerPlanckV8.second_moment", "GeneralOperator.apply_transpose"]


def responsiveness():
    bench = load(ROOT / "bench" / "responsiveness.py")
    reps = 3

    def idle():
        return ["", "", bench.span(bench.idle_waits(reps)), ""], {}

    def row(name):
        def measure():
            items, times, waits, latencies, _ = bench.measure(name, reps)  # the poll gaps are not shown
            return [f"{items:,}", bench.span(times), bench.span(waits), bench.span(latencies)], {}
        return Row(f"`{name}`", measure, cheap=False)
    return Table("Set-up calls in wall time, by bench/responsiveness.py: the longest wait of a Python thread that "
                 "sleeps 1 ms in a loop while the call runs, and the time from SIGINT (sent once the call polls) "
                 f"to its KeyboardInterrupt (best / worst of {reps} runs, ms; {load_text()})",
                 ["call", "items", "time", "longest wait", "SIGINT to KeyboardInterrupt"],
                 [Row("no call (the main thread sleeps 0.3 s)", idle, cheap=False)]
                 + [row(name) for name in RESPONSIVENESS_CALLS], timed=True)
