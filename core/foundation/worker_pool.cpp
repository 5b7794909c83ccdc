#include "foundation/worker_pool.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "foundation/fork_safe.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"
#include "foundation/parallel1d.hpp"

namespace quorvane::detail {
namespace {

// ---- waiting ------------------------------------------------------------------------

// How long a waiting thread spins before it parks: at most kSpin (idle pool
// threads at most kIdleSpin), enough to catch a reply that is microseconds
// away (the next fan-out of a step loop, the last ticket of a fan-out)
// without a system call.  The limit adapts to what spinning would have been
// worth (SpinBudget): a wait whose reply came within the maximum spin (caught
// while spinning, or soon after parking) doubles the limit of its kind of
// wait, a wait whose reply came later halves it.  Where the threads a waiter
// waits for are preempted (other processes keep the processors busy) replies
// come late, so the limit falls within a few waits to kMinSpin and a waiter
// gives its processor back almost at once instead of taking the slices of
// the thread it waits for; on an idle machine replies come in time and the
// limit stays high.
constexpr std::chrono::nanoseconds kSpin{20'000};
constexpr std::chrono::nanoseconds kIdleSpin{5'000};
constexpr std::chrono::nanoseconds kMinSpin{500};

// A waiting caller that has an interrupt hook wakes this often to poll it.
constexpr long kPolledSleepNs = 2'000'000;

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, long timeout_ns = -1) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  timespec ts{};
  timespec* tp = nullptr;
  if (timeout_ns >= 0) {
    ts.tv_sec = timeout_ns / 1'000'000'000;
    ts.tv_nsec = timeout_ns % 1'000'000'000;
    tp = &ts;
  }
  // Returns at once when the word no longer holds `expected`; spurious
  // returns are harmless, every caller re-checks its condition.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, tp, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until ready() or until `limit` has passed; returns ready().
template <class Ready>
bool spin_until(const Ready& ready, std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    cpu_relax();
    if ((i & 31) == 0 && std::chrono::steady_clock::now() - start > limit) return ready();
  }
}

// The adaptive spin limit of one kind of wait (process-wide; a race between
// two updates only loses one of them).
class SpinBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit constexpr SpinBudget(std::chrono::nanoseconds max) : max_ns_(max.count()), ns_(max.count()) {}

  // Spins for ready() within the current limit.  True: the reply came (the
  // limit doubles unless it was there at once).  False: the caller parks and,
  // once its reply has come, calls parked(start).
  template <class Ready>
  bool spin(const Ready& ready, Clock::time_point& start) {
    if (ready()) return true;
    start = Clock::now();
    const std::int64_t limit = ns_.load(std::memory_order_relaxed);
    if (!spin_until(ready, std::chrono::nanoseconds(limit))) return false;
    if (limit < max_ns_) ns_.store(std::min(max_ns_, 2 * limit), std::memory_order_relaxed);
    return true;
  }

  // After a park that began with the spin started at `start`: a reply within
  // the maximum spin doubles the limit, a later one halves it.
  void parked(Clock::time_point start) {
    const std::int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    const std::int64_t limit = ns_.load(std::memory_order_relaxed);
    const std::int64_t next =
        waited <= max_ns_ ? std::min(max_ns_, 2 * limit) : std::max<std::int64_t>(kMinSpin.count(), limit / 2);
    if (next != limit) ns_.store(next, std::memory_order_relaxed);
  }

 private:
  std::int64_t max_ns_;
  std::atomic<std::int64_t> ns_;
};

SpinBudget g_owner_spin{kSpin};  // a fan-out's caller waiting for the tickets of others
SpinBudget g_wave_spin{kSpin};   // a pipeline participant waiting for a chunk to become ready
SpinBudget g_idle_spin{kIdleSpin};  // an idle pool thread waiting for the next fan-out

thread_local bool t_on_pool = false;

// What the chunks of one fan-out or pipeline threw, reported on the calling
// thread once every chunk has ended (raise).  An allocation failure
// (std::bad_alloc or a type derived from it) is the call's own: the first one
// is rethrown as it was thrown, so the caller sees it as it would a failed
// allocation of its own (the binding reports it as a MemoryError).  Any other
// exception is an internal fault, reported as the panic "a scoped thread
// panicked", also when an allocation failed beside it: a fault is never passed
// off as a shortage of memory.  Recorded by whichever thread ran the chunk,
// read by the caller after the join (the chunk's finish publishes it).
class ChunkFailures {
 public:
  // Inside a catch block: records the exception in flight.
  void record() noexcept {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      // current_exception shares the thrown object: nothing is allocated.
      if (!alloc_claimed_.exchange(true, std::memory_order_relaxed)) alloc_ = std::current_exception();
    } catch (...) {
      other_.store(true, std::memory_order_relaxed);
    }
  }

  // After every chunk has ended: nothing thrown returns; otherwise the panic
  // or the first allocation failure.
  void raise() const {
    if (other_.load(std::memory_order_relaxed)) panic("a scoped thread panicked");
    if (alloc_) std::rethrow_exception(alloc_);
  }

 private:
  std::atomic<bool> alloc_claimed_{false};
  std::atomic<bool> other_{false};
  std::exception_ptr alloc_;
};

// Runs fn(ctx, k), recording what it throws.
void run_one(ChunkFn fn, void* ctx, std::size_t k, ChunkFailures& failures) noexcept {
  try {
    fn(ctx, k);
  } catch (...) {
    failures.record();
  }
}

// ---- fan-out slots -------------------------------------------------------------------
//
// A fan-out lives in one of a fixed set of slots owned by the pool (never
// freed), so a pool thread may look at a slot at any time.  The slot's word
// packs a generation, the number of pool threads that joined, the ticket
// count and the next unclaimed ticket; every claim is one compare-and-swap
// that also checks the generation, so a thread that looked at an earlier
// fan-out of the slot can never claim a ticket of a later one.  A generation
// ends when its last ticket has finished; the slot can then be reused at once,
// whatever helpers that took nothing are still doing.

constexpr std::uint64_t kNextBits = 16;
constexpr std::uint64_t kCountBits = 16;
constexpr std::uint64_t kHelperBits = 8;
constexpr std::uint64_t kFieldMask16 = (std::uint64_t{1} << 16) - 1;
constexpr std::size_t kMaxTickets = kFieldMask16;
constexpr std::size_t kMaxHelpers = (std::size_t{1} << kHelperBits) - 1;
constexpr std::uint64_t kHelperOne = std::uint64_t{1} << (kNextBits + kCountBits);
constexpr unsigned kGenShift = kNextBits + kCountBits + kHelperBits;

constexpr std::uint64_t next_of(std::uint64_t w) { return w & kFieldMask16; }
constexpr std::uint64_t count_of(std::uint64_t w) { return (w >> kNextBits) & kFieldMask16; }
constexpr std::uint64_t helpers_of(std::uint64_t w) { return (w >> (kNextBits + kCountBits)) & 0xff; }
constexpr std::uint64_t gen_of(std::uint64_t w) { return w >> kGenShift; }
constexpr std::uint64_t pack(std::uint64_t gen, std::uint64_t count, std::uint64_t next) {
  return (gen << kGenShift) | (count << kNextBits) | next;
}

struct alignas(64) Slot {
  std::atomic<std::uint64_t> word{0};
  std::atomic<bool> owned{false};
  std::atomic<std::uint32_t> cap{0};  // pool threads that may join
  // Written by the owner before the generation is published, read only by a
  // thread that has claimed a ticket of that generation.
  ChunkFn fn = nullptr;
  void* ctx = nullptr;
  ChunkFailures* failures = nullptr;  // in the owner's frame
  bool follow = false;  // the owner has an interrupt hook: helpers follow `stop`
  alignas(64) std::atomic<std::uint32_t> done{0};  // finished tickets (the owner's futex)
  std::atomic<std::uint32_t> target{0};           // what the owner waits for
  std::atomic<std::uint32_t> owner_sleeping{0};
  std::atomic<bool> stop{false};  // the owner's hook has asked to stop
};

constexpr std::size_t kSlots = 64;

// Claims the next ticket of generation `gen`, if any.
std::optional<std::size_t> claim(Slot& s, std::uint64_t gen) {
  std::uint64_t w = s.word.load(std::memory_order_relaxed);
  for (;;) {
    if (gen_of(w) != gen || next_of(w) >= count_of(w)) return std::nullopt;
    if (s.word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return static_cast<std::size_t>(next_of(w));
  }
}

// Runs ticket k of the slot's live generation and counts it finished.  On a
// pool thread the polls of the ticket fail once the owner has stopped.
void run_ticket(Slot& s, std::size_t k, bool on_pool) {
  if (on_pool && s.follow) {
    const ScopedStopFollower follow(&s.stop);
    run_one(s.fn, s.ctx, k, *s.failures);
  } else {
    run_one(s.fn, s.ctx, k, *s.failures);
  }
  const std::uint32_t d = s.done.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (s.owner_sleeping.load(std::memory_order_seq_cst) != 0 && d >= s.target.load(std::memory_order_relaxed))
    futex_wake(s.done, 1);
}

// After the owner ran a ticket or polled: pass its stop on to the helpers.
void forward_stop(Slot& s, const ScopedInterruptHook* hook) {
  if (hook != nullptr && hook->stopped()) s.stop.store(true, std::memory_order_relaxed);
}

// The owner's wait until `target` tickets have finished.  An owner with an
// interrupt hook keeps polling it (the helpers' tickets may be long loops that
// poll, and follow its stop).
void wait_finished(Slot& s, std::uint32_t target, const ScopedInterruptHook* hook) {
  s.target.store(target, std::memory_order_relaxed);
  SpinBudget::Clock::time_point start;
  if (g_owner_spin.spin([&] { return s.done.load(std::memory_order_acquire) >= target; }, start)) return;
  for (;;) {
    s.owner_sleeping.store(1, std::memory_order_seq_cst);
    const std::uint32_t d = s.done.load(std::memory_order_seq_cst);
    if (d >= target) break;
    futex_wait(s.done, d, hook != nullptr ? kPolledSleepNs : -1);
    if (hook != nullptr) {
      (void)poll_interrupt_while_waiting();
      forward_stop(s, hook);
    }
  }
  s.owner_sleeping.store(0, std::memory_order_relaxed);
  g_owner_spin.parked(start);
}

// How long after a refused thread start no start is tried again.
constexpr std::chrono::nanoseconds kRetryStart{100'000'000};

// Set by refuse_thread_starts (a test's stand-in for a failing pthread_create).
std::atomic<bool> g_refuse_starts{false};

// Room a thread start needs beyond its stack under the process's limits: the
// 64 MiB of address space glibc reserves for the malloc arena of a new thread,
// and 16 MiB to spare, so that a process near its limit keeps its memory for
// the work rather than for threads.
constexpr std::uint64_t kStartMargin = std::uint64_t{80} << 20;

// Whether the address-space (RLIMIT_AS) and data (RLIMIT_DATA) limits leave
// room for one more thread with a stack of `stack` bytes and kStartMargin
// beside it; true without limits.  Sizes from /proc/self/statm (the whole
// mapping, and data with stacks).
bool room_for_thread(std::size_t stack) noexcept {
  rlimit as{}, data{};
  const bool as_limited = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
  const bool data_limited = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
  if (!as_limited && !data_limited) return true;
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[128];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  unsigned long long f[6] = {};
  if (std::sscanf(text, "%llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6) return false;
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t need = std::uint64_t{stack} + kStartMargin;
  const auto fits = [&](std::uint64_t pages, rlim_t limit) {
    std::uint64_t used = 0;
    if (__builtin_mul_overflow(pages, page, &used)) return false;
    return used <= limit && need <= limit - used;
  };
  return (!as_limited || fits(f[0], as.rlim_cur)) && (!data_limited || fits(f[5], data.rlim_cur));
}

// Held while pool threads are started (one start at a time), and by a fork
// (foundation/fork_safe.hpp), which so never copies a start half done.
ForkSafeMutex g_start_lock{"worker pool starts"};

std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Pool {
 public:
  // A free slot, or none when kSlots fan-outs are running at once.
  Slot* acquire_slot() {
    for (Slot& s : slots_)
      if (!s.owned.load(std::memory_order_relaxed) && !s.owned.exchange(true, std::memory_order_acquire)) return &s;
    return nullptr;
  }
  static void release_slot(Slot& s) { s.owned.store(false, std::memory_order_release); }

  // Starts pool threads until there are `want`, one at a time, each running
  // before the next is started.  A thread that cannot be started leaves the
  // pool smaller, for this fan-out and the next ones: the caller and the
  // threads already there take every ticket, with the same results.  A start
  // is refused when pthread_create fails (no memory for a stack, a limit on
  // threads), and before it is tried when the process's address-space or data
  // limit leaves less room than a stack and kStartMargin, so that threads do
  // not take the memory the work needs.  A thread needs nothing beyond what
  // pthread_create reserves: the library's thread-local storage, the C++
  // runtime's included, is of the initial-exec model (CMakeLists.txt), in
  // the static block that comes with the thread's stack, and no thread-local
  // object registers a destructor.  Starts are tried again only kRetryStart
  // after a refusal, so that the fan-outs of a step loop do not each pay for
  // one.
  void grow(std::size_t want) noexcept {
    if (threads_.load(std::memory_order_acquire) >= want) return;
    const std::int64_t now = steady_ns();
    if (now < retry_at_.load(std::memory_order_relaxed)) return;
    std::lock_guard<ForkSafeMutex> lk(g_start_lock);
    for (std::size_t t = threads_.load(std::memory_order_relaxed); t < want; ++t) {
      if (!start_thread(t)) {
        retry_at_.store(now + kRetryStart.count(), std::memory_order_relaxed);
        return;
      }
      threads_.store(t + 1, std::memory_order_release);
    }
  }

  std::size_t threads() const noexcept { return threads_.load(std::memory_order_acquire); }
  void allow_start_now() noexcept { retry_at_.store(0, std::memory_order_relaxed); }

  // Tells idle pool threads that a fan-out wants up to `helpers` of them.
  void announce(std::size_t helpers) {
    seq_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0)
      futex_wake(seq_, static_cast<int>(std::min<std::size_t>(helpers, INT_MAX)));
  }

 private:
  // Joins the slot's live generation if it has tickets left and room for one
  // more helper, then takes tickets until none is left.
  static bool help(Slot& s) {
    std::uint64_t w = s.word.load(std::memory_order_acquire);
    for (;;) {
      if (next_of(w) >= count_of(w)) return false;
      if (helpers_of(w) >= s.cap.load(std::memory_order_relaxed)) return false;
      if (s.word.compare_exchange_weak(w, w + kHelperOne, std::memory_order_acq_rel, std::memory_order_acquire))
        break;
    }
    const std::uint64_t gen = gen_of(w);
    while (const std::optional<std::size_t> k = claim(s, gen)) run_ticket(s, *k, true);
    return true;
  }

  // What a starting thread reports back (under g_start_lock, one start at a
  // time).
  struct Start {
    Pool* pool;
    std::size_t index;
    std::atomic<std::uint32_t> running{0};
  };

  // Starts pool thread `index` and waits until it runs; false when refused.
  bool start_thread(std::size_t index) noexcept {
    if (g_refuse_starts.load(std::memory_order_relaxed)) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    std::size_t stack = 0;
    const bool room = pthread_attr_getstacksize(&attr, &stack) == 0 && room_for_thread(stack);
    start_.pool = this;
    start_.index = index;
    start_.running.store(0, std::memory_order_relaxed);
    pthread_t id;
    const bool started = room && pthread_create(&id, &attr, &Pool::thread_main, &start_) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return false;
    pthread_detach(id);
    while (start_.running.load(std::memory_order_acquire) == 0) futex_wait(start_.running, 0);
    return true;
  }

  static void* thread_main(void* arg) {
    auto* start = static_cast<Start*>(arg);
    Pool* pool = start->pool;
    const std::size_t index = start->index;
    t_on_pool = true;
    // Where the C++ runtime is the shared one (the test modules, sanitizer
    // builds) its exception state is a block glibc allocates at a thread's
    // first use: taken here, at the start, rather than at a first throw in
    // the middle of a fan-out.
    (void)std::uncaught_exceptions();
    start->running.store(1, std::memory_order_release);
    futex_wake(start->running, 1);
    pool->worker(index);
    return nullptr;
  }

  void worker(std::size_t index) {
    for (;;) {
      const std::uint32_t seen = seq_.load(std::memory_order_seq_cst);
      bool helped = false;
      for (std::size_t i = 0; i < kSlots; ++i) helped |= help(slots_[(index + i) % kSlots]);
      if (helped) continue;
      SpinBudget::Clock::time_point start;
      if (g_idle_spin.spin([&] { return seq_.load(std::memory_order_relaxed) != seen; }, start)) continue;
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (seq_.load(std::memory_order_seq_cst) == seen) futex_wait(seq_, seen);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      if (seq_.load(std::memory_order_relaxed) != seen) g_idle_spin.parked(start);
    }
  }

  Slot slots_[kSlots];
  alignas(64) std::atomic<std::uint32_t> seq_{0};  // bumped by every fan-out (the idle threads' futex)
  std::atomic<std::uint32_t> sleepers_{0};
  alignas(64) std::atomic<std::size_t> threads_{0};
  std::atomic<std::int64_t> retry_at_{0};  // steady_ns() before which no start is tried
  Start start_{};
};

// The pool is never destroyed: its threads are detached and may still be
// parked when the process exits.  A forked child starts from a fresh pool:
// the parent's threads do not exist there, so the child's first fan-out that
// wants helpers starts threads of its own (or, refused, runs on the caller).
std::atomic<Pool*> g_pool{nullptr};

void reset_pool_in_child() { g_pool.store(nullptr, std::memory_order_relaxed); }

// Registered while the library is loaded, before any fork can happen.
[[maybe_unused]] const bool g_reset_registered = [] {
  register_fork_child_hook(&reset_pool_in_child);
  return true;
}();

Pool& pool() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  Pool* fresh = new Pool();
  if (g_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *p;
}

// Pool threads a fan-out of `chunks` chunks may use under a budget of
// max_threads threads (the caller included).
std::size_t helper_cap(std::size_t chunks, std::size_t max_threads) {
  if (t_on_pool || chunks <= 1 || max_threads <= 1) return 0;
  const std::size_t processors = std::max<std::size_t>(available_threads(), 1);
  return std::min({chunks - 1, max_threads - 1, processors - 1, kMaxHelpers});
}

// One fan-out of at most kMaxTickets chunks; what its chunks throw goes to
// `failures`.
Status fan_out_round(std::size_t chunks, std::size_t max_threads, ChunkFn fn, void* ctx, bool caller_first,
                     bool polled, ChunkFailures& failures) {
  if (chunks == 0) return ok_status();
  const std::size_t cap = helper_cap(chunks, max_threads);
  Slot* s = cap == 0 ? nullptr : pool().acquire_slot();
  Status result = ok_status();
  if (s == nullptr) {
    // Nested use from a pool thread, nothing to share, or every slot busy:
    // in order, here.
    for (std::size_t k = 0; k < chunks; ++k) {
      if (polled && k > 0) {
        result = poll_interrupt();
        if (!result.ok()) break;
      }
      run_one(fn, ctx, k, failures);
    }
  } else {
    Pool& p = pool();
    p.grow(cap);
    s->fn = fn;
    s->ctx = ctx;
    s->failures = &failures;
    s->cap.store(static_cast<std::uint32_t>(cap), std::memory_order_relaxed);
    s->done.store(0, std::memory_order_relaxed);
    s->owner_sleeping.store(0, std::memory_order_relaxed);
    const ScopedInterruptHook* hook = t_interrupt_hook;
    s->follow = hook != nullptr;
    s->stop.store(false, std::memory_order_relaxed);
    const std::uint64_t gen = gen_of(s->word.load(std::memory_order_relaxed)) + 1;
    s->word.store(pack(gen, chunks, caller_first ? 1 : 0), std::memory_order_release);
    p.announce(cap);
    if (caller_first) {
      run_ticket(*s, 0, false);
      forward_stop(*s, hook);
    }
    std::size_t started = chunks;
    for (bool first = !caller_first;; first = false) {
      if (polled && !first) {
        result = poll_interrupt();
        if (!result.ok()) {
          // No ticket starts any more: the claimed ones are waited for.
          std::uint64_t w = s->word.load(std::memory_order_relaxed);
          while (!s->word.compare_exchange_weak(w, pack(gen, chunks, chunks) | (w & (0xffull << 32)),
                                                std::memory_order_acq_rel, std::memory_order_relaxed)) {
          }
          started = static_cast<std::size_t>(next_of(w));
          break;
        }
      }
      const std::optional<std::size_t> k = claim(*s, gen);
      if (!k) break;
      run_ticket(*s, *k, false);
      forward_stop(*s, hook);
    }
    wait_finished(*s, static_cast<std::uint32_t>(started), hook);
    Pool::release_slot(*s);
  }
  return result;
}

// The fan-out of run_chunks and run_chunks_polled: rounds of at most
// kMaxTickets chunks, one after the other.  What a chunk throws is raised
// (ChunkFailures) once every chunk has ended.
Status fan_out(std::size_t chunks, std::size_t max_threads, ChunkFn fn, void* ctx, bool caller_first, bool polled) {
  struct Offset {
    ChunkFn fn;
    void* ctx;
    std::size_t base;
    static void run(void* c, std::size_t k) {
      const auto* o = static_cast<const Offset*>(c);
      o->fn(o->ctx, o->base + k);
    }
  };
  ChunkFailures failures;
  Status result = ok_status();
  if (chunks <= kMaxTickets) {
    result = fan_out_round(chunks, max_threads, fn, ctx, caller_first, polled, failures);
  } else {
    for (std::size_t base = 0; base < chunks && result.ok(); base += kMaxTickets) {
      if (polled && base > 0) result = poll_interrupt();
      if (!result.ok()) break;
      Offset o{fn, ctx, base};
      result = fan_out_round(std::min(kMaxTickets, chunks - base), max_threads, &Offset::run, &o,
                             caller_first && base == 0, polled, failures);
    }
  }
  failures.raise();
  return result;
}

// ---- wavefront -------------------------------------------------------------------------

struct alignas(64) ChunkProgress {
  std::atomic<std::uint64_t> v{0};  // steps done << 1 | claimed
};

struct Wave {
  // n_steps steps over `chunks` chunks on the calling thread and
  // participants − 1 pool threads.
  Wave(WaveFn f, void* c, std::uint64_t steps, std::size_t n_chunks, std::size_t n_participants,
       const std::size_t* lo, const std::size_t* hi, bool polls)
      : fn(f), ctx(c), n_steps(steps), chunks(n_chunks), participants(n_participants), total(steps * n_chunks),
        progress(std::make_unique<ChunkProgress[]>(n_chunks)), dep_lo(lo), dep_hi(hi), polled(polls),
        caller(std::this_thread::get_id()) {}

  WaveFn fn;
  void* ctx;
  std::uint64_t n_steps;
  std::size_t chunks;
  std::size_t participants;
  std::uint64_t total;
  std::unique_ptr<ChunkProgress[]> progress;
  // The chunks whose previous step chunk k waits for: [dep_lo[k], dep_hi[k]]
  // (run_stages), or k and its two ring neighbours when null (run_wavefront).
  const std::size_t* dep_lo;
  const std::size_t* dep_hi;
  bool polled;  // the caller polls for interrupts
  std::thread::id caller;
  Status interrupted = ok_status();  // the caller's alone
  alignas(64) std::atomic<std::uint64_t> completed{0};
  alignas(64) std::atomic<std::uint32_t> epoch{0};  // bumped for sleepers (their futex)
  std::atomic<std::uint32_t> sleepers{0};
  std::atomic<bool> stop{false};
  ChunkFailures failures;

  void wake_all() {
    epoch.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(epoch, INT_MAX);
  }

  void halt() {
    stop.store(true, std::memory_order_seq_cst);
    wake_all();
  }

  // The caller's poll (after a wait: reading the clock); true when the
  // pipeline has to stop.
  bool poll(bool waited) {
    if (!interrupted.ok()) return true;
    interrupted = waited ? poll_interrupt_while_waiting() : poll_interrupt();
    if (interrupted.ok()) return false;
    halt();
    return true;
  }

  // Advances chunk k one step if it is ready and nobody else has it.
  bool try_run(std::size_t k) {
    std::uint64_t s = progress[k].v.load(std::memory_order_acquire);
    if ((s & 1) != 0) return false;
    const std::uint64_t p = s >> 1;
    if (p == n_steps) return false;
    if (dep_lo != nullptr) {
      for (std::size_t j = dep_lo[k]; j <= dep_hi[k]; ++j)
        if (j != k && (progress[j].v.load(std::memory_order_acquire) >> 1) < p) return false;
    } else {
      const std::size_t left = k == 0 ? chunks - 1 : k - 1;
      const std::size_t right = k + 1 == chunks ? 0 : k + 1;
      if ((progress[left].v.load(std::memory_order_acquire) >> 1) < p ||
          (progress[right].v.load(std::memory_order_acquire) >> 1) < p)
        return false;
    }
    if (!progress[k].v.compare_exchange_strong(s, s | 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return false;
    try {
      fn(ctx, p, k);
    } catch (...) {
      // The chunk stays claimed: nothing that depends on it can run.
      failures.record();
      halt();
      return true;
    }
    progress[k].v.store((p + 1) << 1, std::memory_order_release);
    completed.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) != 0) wake_all();
    return true;
  }

  // Until a chunk finishes somewhere (or the pipeline stops).
  void wait_change(std::uint64_t seen, bool polls) {
    const auto changed = [&] {
      return completed.load(std::memory_order_acquire) != seen || stop.load(std::memory_order_acquire);
    };
    SpinBudget::Clock::time_point start;
    if (g_wave_spin.spin(changed, start)) return;
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t e = epoch.load(std::memory_order_seq_cst);
    if (!changed()) futex_wait(epoch, e, polls ? kPolledSleepNs : -1);
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
    if (changed()) g_wave_spin.parked(start);
  }

  void participate(std::size_t index) {
    const bool polls = polled && std::this_thread::get_id() == caller;
    std::size_t pos = index * chunks / participants;
    for (;;) {
      if (stop.load(std::memory_order_acquire)) return;
      const std::uint64_t seen = completed.load(std::memory_order_acquire);
      if (seen == total) return;
      bool ran = false;
      for (std::size_t scan = 0; scan < chunks && !ran; ++scan) {
        const std::size_t k = pos + scan < chunks ? pos + scan : pos + scan - chunks;
        if (try_run(k)) {
          ran = true;
          pos = k + 1 == chunks ? 0 : k + 1;
        }
      }
      if (!ran) {
        wait_change(seen, polls);
        if (polls && poll(true)) return;
      } else if (polls && poll(false)) {
        return;
      }
    }
  }

  static void run_participant(void* self, std::size_t index) { static_cast<Wave*>(self)->participate(index); }
};

// One pipeline of n_steps steps over `chunks` chunks on the caller and
// participants − 1 pool threads, chunk k waiting for [dep_lo[k], dep_hi[k]]
// (or for the ring when they are null); the caller polls for interrupts when
// `polled`.  Once a chunk has thrown, raises it as ChunkFailures does;
// otherwise returns the caller's interrupt, if any.
Status run_wave(WaveFn fn, void* ctx, std::uint64_t n_steps, std::size_t chunks, std::size_t participants,
                const std::size_t* dep_lo, const std::size_t* dep_hi, bool polled) {
  Wave w(fn, ctx, n_steps, chunks, participants, dep_lo, dep_hi, polled);
  run_chunks(participants, participants, &Wave::run_participant, &w, true);
  w.failures.raise();
  return w.interrupted;
}

}  // namespace

bool on_pool_thread() noexcept { return t_on_pool; }

std::size_t pool_threads() noexcept {
  const Pool* p = g_pool.load(std::memory_order_acquire);
  return p == nullptr ? 0 : p->threads();
}

void refuse_thread_starts(bool refuse) noexcept {
  g_refuse_starts.store(refuse, std::memory_order_relaxed);
  if (Pool* p = g_pool.load(std::memory_order_acquire)) p->allow_start_now();
}

void run_chunks(std::size_t chunks, std::size_t max_threads, ChunkFn fn, void* ctx, bool caller_first) {
  (void)fan_out(chunks, max_threads, fn, ctx, caller_first, false);
}

Status run_chunks_polled(std::size_t chunks, std::size_t max_threads, ChunkFn fn, void* ctx) {
  return fan_out(chunks, max_threads, fn, ctx, false, true);
}

Status run_wavefront(std::uint64_t n_steps, std::size_t chunks, std::size_t max_threads, WaveFn fn, void* ctx) {
  if (n_steps == 0 || chunks == 0) return ok_status();
  // One participant runs the steps in order, chunk after chunk, through the
  // same loop.
  const std::size_t participants = helper_cap(chunks, max_threads) + 1;
  // Runs of at most 2^64 / chunks steps keep the ticket total representable.
  const std::uint64_t per_run = UINT64_MAX / chunks;
  for (std::uint64_t first = 0; first < n_steps; first += std::min(per_run, n_steps - first)) {
    const std::uint64_t steps = std::min(per_run, n_steps - first);
    struct Shifted {
      WaveFn fn;
      void* ctx;
      std::uint64_t first;
      static void run(void* c, std::uint64_t p, std::size_t k) {
        const auto* x = static_cast<const Shifted*>(c);
        x->fn(x->ctx, x->first + p, k);
      }
    } shifted{fn, ctx, first};
    QV_TRY(run_wave(first == 0 ? fn : &Shifted::run, first == 0 ? ctx : &shifted, steps, chunks, participants,
                    nullptr, nullptr, true));
  }
  return ok_status();
}

void run_stages(std::size_t stages, std::size_t chunks, std::span<const std::size_t> dep_lo,
                std::span<const std::size_t> dep_hi, std::size_t max_threads, WaveFn fn, void* ctx) {
  if (stages == 0 || chunks == 0) return;
  if (dep_lo.size() != chunks || dep_hi.size() != chunks) panic("run_stages: one dependency range per chunk");
  for (std::size_t k = 0; k < chunks; ++k)
    if (dep_lo[k] > k || dep_hi[k] < k || dep_hi[k] >= chunks) panic("run_stages: a chunk outside its own range");
  // Nothing is polled, so nothing interrupts the pipeline.
  (void)run_wave(fn, ctx, stages, chunks, helper_cap(chunks, max_threads) + 1, dep_lo.data(), dep_hi.data(), false);
}

}  // namespace quorvane::detail
