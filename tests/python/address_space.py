"""Calls under an address-space limit just above the process's size, each in a child process of
its own: the table of tests/python/module/test_thread_memory.py and bench/address_space.py.

The child imports quorvane, makes the arrays of Heat2DVarA.with_grid_arrays at side^2, sets
RLIMIT_AS to its current size (VmSize) plus a margin, builds the instance and steps once.  Near
such a limit the build runs out of memory at some allocation, on the calling thread or a worker;
the call must then raise MemoryError (or succeed, when the memory sufficed).  What it must never
do is end the process: a thread-local block that glibc allocates lazily (at a thread's first
throw, say) cannot be refused, and glibc ends the process with "cannot allocate memory for
thread-local data: ABORT" (exit status 127) when that allocation fails."""
import os
import subprocess
import sys

CHILD = r"""
import resource
import sys

import numpy as np

import quorvane as qv

margin = float(sys.argv[1]) * (1 << 20)
side = int(sys.argv[2])


def vm_size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024


x = np.linspace(0.0, 1.0, side)
a = (1.0 + x[None, :] * x[:, None]).ravel()
u0 = (np.cos(3.0 * x)[None, :] * np.cos(2.0 * x)[:, None]).ravel()
resource.setrlimit(resource.RLIMIT_AS, (int(vm_size() + margin), resource.RLIM_INFINITY))
try:
    h = qv.Heat2DVarA.with_grid_arrays(0.0, 1.0, side, 0.0, 1.0, side, a, a)
    u = h.evolve(u0, (1.0 / (side - 1)) ** 2, 1)
    print("ok" if np.isfinite(u).all() else "not finite")
except MemoryError:
    print("memory")
"""

OUTCOMES = ("ok", "memory")


def run_child(margin_mib, side=1024, python_path=None, timeout=300):
    """(outcome, detail) of one child: "ok" or "memory" for a call that succeeded or raised
    MemoryError; otherwise "died" with the exit status and the last line of its error output."""
    env = dict(os.environ)
    if python_path is not None:
        env["PYTHONPATH"] = python_path
    r = subprocess.run([sys.executable, "-c", CHILD, str(margin_mib), str(side)], capture_output=True, text=True,
                       timeout=timeout, env=env)
    out = r.stdout.strip()
    if r.returncode == 0 and out in OUTCOMES:
        return out, ""
    last = (r.stderr.strip().splitlines() or [""])[-1]
    return "died", f"exit status {r.returncode}: {last or out}"


def margins(lo, hi, step):
    """lo, lo + step, ... up to hi (MiB)."""
    count = int(round((hi - lo) / step)) + 1
    return [lo + k * step for k in range(count)]
