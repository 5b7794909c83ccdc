"""Whether the tests run under the AddressSanitizer runtime that `scripts/test.sh --sanitize`
preloads into the interpreter.  ASan reserves terabytes of address space for its shadow
memory, so a test that caps the address space (RLIMIT_AS) to provoke a MemoryError cannot run
under it."""
import os

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
