// The process-wide worker pool behind every threaded fan-out.
//
// A fan-out is a set of tickets 0 .. count − 1 (chunks of work whose cut the
// caller fixes from the problem size and the thread budget, never from who
// runs them).  The calling thread publishes the fan-out and at once starts
// taking tickets itself; pool threads that are awake join it and take tickets
// too, each claim one atomic step, so a ticket is only ever held by a thread
// that is running it.  Whatever the pool threads do (busy elsewhere, parked,
// preempted by other processes) the caller keeps taking tickets, so a fan-out
// that gets no helper runs entirely on the caller, at the one-thread pace.
// The call returns when every ticket has finished; helpers that joined but
// took nothing are not waited for.
//
// Waiting, everywhere: spin a few microseconds (a reply that is about to
// come costs no system call), then park on a futex.  Idle pool threads park
// the same way and are woken by the next fan-out that wants helpers.  A
// preempted thread therefore never has its slice burnt by siblings spinning
// for it.
//
// Results depend only on the tickets, not on the thread that ran them, so a
// fan-out whose tickets write disjoint outputs gives the same bits for every
// thread count and timing.
//
// Fork: the lock under which threads are started is taken by a fork
// (foundation/fork_safe.hpp), and a forked child starts from a fresh pool, so
// its first fan-out that wants helpers starts threads of its own instead of
// counting on the parent's, which do not exist there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/result.hpp"

namespace quorvane::detail {

using ChunkFn = void (*)(void* ctx, std::size_t chunk);

// Run fn(ctx, k) for every k in [0, chunks), each exactly once, on the calling
// thread and at most max_threads − 1 pool threads (never more pool threads
// than the processors this process may use, less one), and return when all
// have ended.  Called from a pool thread, with one chunk or a budget of one
// thread, it runs the chunks in order on the calling thread.  With
// caller_first the calling thread runs chunk 0 (for work only it can do, such
// as polling its interrupt hook).
//
// Failures, on whichever thread they happen, are the call's: once every chunk
// has ended, a chunk that failed to allocate (std::bad_alloc or a type derived
// from it) has that exception rethrown on the calling thread, the first one
// thrown; a chunk that threw anything else makes the call panic "a scoped
// thread panicked" (also when another chunk failed to allocate).  A pool
// thread that cannot be started (pthread_create refused for want of memory or
// threads) is no failure: the fan-out runs on the threads there are, the
// caller at least, with the same results.
void run_chunks(std::size_t chunks, std::size_t max_threads, ChunkFn fn, void* ctx, bool caller_first = false);

// The same, but the calling thread polls poll_interrupt() between the chunks
// it runs and while it waits for the others' (the inline path between every
// two chunks).  Once the poll reports an interrupt no chunk starts any more;
// the call returns that error after the chunks already started have ended.
Status run_chunks_polled(std::size_t chunks, std::size_t max_threads, ChunkFn fn, void* ctx);

// fn(ctx, p, k) advances chunk k from step p to step p + 1.
using WaveFn = void (*)(void* ctx, std::uint64_t step, std::size_t chunk);

// A pipeline of n_steps steps over `chunks` chunks arranged in a ring (chunk
// 0 and chunk chunks − 1 are neighbours): fn(ctx, p, k) runs exactly once for
// every p < n_steps and k < chunks, and only after (p − 1, j) has finished
// for j = k and both ring neighbours of k.  No barrier separates the steps:
// the participants (the caller and at most max_threads − 1 pool threads) take
// whichever chunk is ready, so a participant that stops running holds up the
// chunks that depend on its own, never a whole step.  This is the schedule
// of steps whose chunk k reads only chunks k − 1 .. k + 1 of the previous
// step and writes one of two alternating buffers: a chunk's step then never
// overwrites values a neighbour still has to read.
// The caller polls poll_interrupt() between its chunks and while it waits;
// on an interrupt every participant leaves at its next chunk and the call
// returns the error, the chunks then standing at different steps.  A chunk
// that throws stops the pipeline the same way, and its exception is then
// raised as run_chunks raises it.
Status run_wavefront(std::uint64_t n_steps, std::size_t chunks, std::size_t max_threads, WaveFn fn, void* ctx);

// A pipeline of `stages` stages over `chunks` chunks in one fan-out: fn(ctx,
// s, k) runs exactly once for every s < stages and k < chunks, and only after
// (s − 1, j) has finished for every j in [dep_lo[k], dep_hi[k]] (a range that
// holds k).  This is the schedule of one step made of several passes over the
// same rows, such as the sparse products of a Taylor step: with ranges that
// cover, for each chunk, the chunks it reads and the chunks that read it, a
// stage that reads one of two alternating buffers and writes the other never
// reads a value before it is written nor overwrites one a chunk still has to
// read, so the results are those of the stages run one after the other.
// Participants as for run_wavefront; nothing is polled (the stages of a step
// always run to the end).  A chunk that throws stops the pipeline, and its
// exception is then raised as run_chunks raises it.
void run_stages(std::size_t stages, std::size_t chunks, std::span<const std::size_t> dep_lo,
                std::span<const std::size_t> dep_hi, std::size_t max_threads, WaveFn fn, void* ctx);

// True on a thread of the worker pool.
bool on_pool_thread() noexcept;

// The pool threads started so far in this process.
std::size_t pool_threads() noexcept;

// For tests: while `refuse` is set every thread start is refused, as when
// pthread_create fails for want of memory for a stack; setting or clearing it
// lets the next fan-out try a start at once.
void refuse_thread_starts(bool refuse) noexcept;

}  // namespace quorvane::detail
