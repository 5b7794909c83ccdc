"""Running out of memory is a MemoryError, on whichever thread the allocation fails.

Each case runs in a child interpreter that caps its own address space (RLIMIT_AS) a few MiB
above the size it has just before the call, measured there (what the interpreter, NumPy and the
module take varies from run to run).  The call is the first heavy one of the process, so the
worker threads are started under the cap: a thread that cannot start, or an allocation that
fails on a worker, must not end the call as "[Panic] internal C++ panic" nor leave the
Schrödinger state lock poisoned.  The call must return normally or raise MemoryError; with the cap
lifted the object keeps its state (same bits as before the call), works again, and gives the
bits of a fresh object.

Whatever a thread needs for itself is reserved where a failure can be reported: the module's
thread-local storage, the C++ runtime's exception state included, is static (allocated with each
thread's stack, or filled in for the threads already running when the module is loaded), so no
allocation that glibc cannot refuse is left for a thread's first use of it."""
import json
import struct
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import _quorvane_testhooks as hooks
import quorvane as qv
from address_space import margins, run_child
from sanitizers import UNDER_ASAN

# Where the compiler has no static C++ runtime the module links the shared one (CMakeLists.txt),
# whose exception state glibc allocates at a thread's first throw.
NEEDS_STATIC_RUNTIME = pytest.mark.skipif(not hooks.static_cxx_runtime,
                                    reason="this build links the shared C++ runtime (no libstdc++.a found)")

CHILD = textwrap.dedent(
    r"""
    import json, resource, sys
    import numpy as np
    import quorvane as qv

    case, headroom_mib = sys.argv[1], int(sys.argv[2])

    def address_space():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()

    # make() -> (run, state): run() makes the call and returns its result; state() copies the
    # object's state (None for a class that keeps none).
    def make():
        if case in ("Heat2D", "Heat2DVarA.with_grid_arrays"):
            n = 1024
            x = np.linspace(0.0, 1.0, n)
            h = 1.0 / (n - 1)
            u0 = np.exp(-20.0 * ((x[:, None] - 0.5) ** 2 + (x[None, :] - 0.5) ** 2))
            if case == "Heat2D":
                s = qv.Heat2D(0.0, 1.0, n, 0.0, 1.0, n)
            else:
                a = 1.0 + x[:, None] * x[None, :]
                s = qv.Heat2DVarA.with_grid_arrays(0.0, 1.0, n, 0.0, 1.0, n, a, a)
            return (lambda: s.evolve(u0, h * h, 2)), (lambda: None)
        if case == "Heat1D":
            n = 2_000_000
            x = np.linspace(0.0, 1.0, n)
            s = qv.Heat1D(0.0, 1.0, n, np.sin(3.0 * x))
            tau = (1.0 / (n - 1)) ** 2
            return (lambda: (s.evolve(2 * tau, 2), s.values())[1]), s.values
        if case == "Shift1D.evolve_batched":
            n, c = 4000, 64
            x = np.linspace(0.0, 1.0, n)
            s = qv.Shift1D(0.0, 1.0, n, np.zeros(n), a=1.0)
            u = np.sin(np.arange(1, c + 1)[None, :] * x[:, None])
            return (lambda: s.evolve_batched(1e-4, u, 4)), (lambda: None)
        if case == "Schrodinger1D":
            n = 1_000_000
            x = np.linspace(-10.0, 10.0, n)
            s = qv.Schrodinger1D(-10.0, 10.0, n, np.exp(-x * x).astype(complex))
            return (lambda: (s.evolve(1e-3, 2), s.values())[1]), s.values
        raise ValueError(case)

    run, state = make()
    before = state()
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom_mib * 2**20, resource.RLIM_INFINITY))
    try:
        run()
        outcome = "ok"
    except MemoryError:
        outcome = "MemoryError"
    except Exception as e:
        outcome = f"{type(e).__name__}: {e}"
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    stateful = before is not None
    kept = not stateful or outcome != "MemoryError" or np.array_equal(before, state())
    again = run()
    # A fresh object makes as many calls as this one made with effect.
    fresh_run, _ = make()
    for _ in range(2 if stateful and outcome == "ok" else 1):
        fresh = fresh_run()
    same_bits = bool(np.array_equal(again, fresh))
    print(json.dumps({"outcome": outcome, "state_kept": bool(kept), "same_bits": same_bits}))
    """
)

# (case, headroom in MiB): the smallest headroom of each case leaves no room for the call's
# result, so it is always a MemoryError; the others let the call go further, to where the
# worker threads start or allocate, or let it succeed.  Those that reach the workers' start and
# allocations: with_grid_arrays at +4 and +16 MiB, Heat2D at +16 and +24 MiB.
CASES = [
    ("Heat2D", 2),
    ("Heat2D", 16),
    ("Heat2D", 24),
    ("Heat2D", 48),
    ("Heat2DVarA.with_grid_arrays", 2),
    ("Heat2DVarA.with_grid_arrays", 4),
    ("Heat2DVarA.with_grid_arrays", 16),
    ("Heat1D", 2),
    ("Heat1D", 32),
    ("Shift1D.evolve_batched", 1),
    ("Shift1D.evolve_batched", 8),
    ("Schrodinger1D", 2),
    ("Schrodinger1D", 16),
]
SMALLEST = {case: min(h for c, h in CASES if c == case) for case, _ in CASES}


@pytest.mark.skipif(UNDER_ASAN, reason="an address-space cap cannot hold the sanitizer's shadow memory")
@pytest.mark.parametrize("case,headroom", CASES, ids=[f"{c}-{h}MiB" for c, h in CASES])
def test_allocation_failure_is_a_memory_error_and_the_object_goes_on(case, headroom):
    done = subprocess.run([sys.executable, "-c", CHILD, case, str(headroom)], capture_output=True, text=True,
                          timeout=100)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["outcome"] in ("ok", "MemoryError"), result["outcome"]
    if headroom == SMALLEST[case]:
        assert result["outcome"] == "MemoryError"
    assert result["state_kept"], "a failed call changed the object's state"
    assert result["same_bits"], "after the failure the object's result differs from a fresh object's"


# ---- thread-local storage --------------------------------------------------------------------

def elf_dynamic(path):
    """(the size in memory of the PT_TLS segment, whether the dynamic section's flags carry
    DF_STATIC_TLS, the names of the libraries it needs) of a 64-bit little-endian ELF shared
    object."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "a 64-bit little-endian ELF object"
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    tls_size, static, loads, dynamic = 0, False, [], []
    for k in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz, p_memsz, _ = struct.unpack_from("<IIQQQQQQ", data,
                                                                                  phoff + k * phentsize)
        if p_type == 1:  # PT_LOAD: where an address lies in the file
            loads.append((p_vaddr, p_offset, p_filesz))
        elif p_type == 7:  # PT_TLS
            tls_size = p_memsz
        elif p_type == 2:  # PT_DYNAMIC: (tag, value) pairs up to DT_NULL
            for at in range(p_offset, len(data) - 15, 16):
                tag, value = struct.unpack_from("<qQ", data, at)
                if tag == 0:
                    break
                dynamic.append((tag, value))
                static |= tag == 30 and bool(value & 0x10)  # DT_FLAGS, DF_STATIC_TLS
    strtab = next(value for tag, value in dynamic if tag == 5)  # DT_STRTAB, an address
    base = next(offset + strtab - vaddr for vaddr, offset, size in loads if vaddr <= strtab < vaddr + size)
    needed = [data[base + value:data.index(b"\0", base + value)].decode() for tag, value in dynamic if tag == 1]
    return tls_size, static, needed


def test_the_modules_thread_local_storage_is_static_and_fits_the_room_glibc_keeps_for_it():
    # A block of the default model is allocated by glibc at a thread's first access, and a
    # failure there ends the process.  Static TLS of a loaded module comes from a surplus glibc
    # reserves in every thread (1.5 KiB measured with glibc 2.36, shared by every loaded module
    # that needs it, the test modules among them): the module keeps to a fraction of it.
    size, static, _ = elf_dynamic(qv.__file__)
    assert static, "the module's thread-local storage is allocated lazily (not DF_STATIC_TLS)"
    assert size <= 256, f"{size} bytes of thread-local storage"


@NEEDS_STATIC_RUNTIME
def test_the_module_carries_its_own_cxx_runtime():
    # The runtime linked in: no libstdc++.so.6 to load (a block of its thread-local storage
    # allocated lazily, and its version whatever the process loaded first); the C library and
    # the compiler's support library stay shared.  The test module links the shared runtime,
    # which this reading sees.
    _, _, needed = elf_dynamic(qv.__file__)
    assert "libc.so.6" in needed, needed
    assert not any(name.startswith("libstdc++") for name in needed), needed
    _, _, hooks_needed = elf_dynamic(hooks.__file__)
    assert any(name.startswith("libstdc++") for name in hooks_needed), hooks_needed


@pytest.mark.skipif(UNDER_ASAN, reason="an address-space cap cannot hold the sanitizer's shadow memory")
@NEEDS_STATIC_RUNTIME
@pytest.mark.timeout(400)
def test_building_and_stepping_at_limits_just_above_the_process_never_ends_it():
    # with_grid_arrays at 1024^2 built and stepped once under RLIMIT_AS = size + 20 ... 32 MiB,
    # in steps of 0.25 MiB (each in a child of its own): every run succeeds or raises
    # MemoryError.  With the C++ runtime's exception state a lazily allocated block, about one
    # run in ten here ended with glibc's "cannot allocate memory for thread-local data: ABORT"
    # at the calling thread's first throw (bench/address_space.py gives the rates).
    ms = margins(20.0, 32.0, 0.25)
    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(run_child, ms))
    died = [(m, detail) for m, (outcome, detail) in zip(ms, outcomes) if outcome == "died"]
    assert died == []
