// The send, try-send and blocking-send steps of the Python `Topic` class,
// one template over the record type (typed kinds and the generic kind).
//
// A step runs the core operation on a record the caller has already copied
// out of Python, with the interpreter lock released and the topic mutex held
// (run_released). A blocking send on the main thread waits in slices of at
// most kBlockingSlice: between two slices it gives the mutex back, takes the
// interpreter lock and runs the pending signal handlers, so Ctrl+C ends the
// wait with KeyboardInterrupt instead of at the timeout. Other threads
// receive no signals and wait holding the mutex throughout, in slices too:
// once the interpreter finalises (a daemon thread at the program's exit) the
// wait ends as timed out, so the topic can be given up (release_at_exit.hpp).
// On any thread, a wait in a node's tick ends as timed out once the tick's
// run is told to stop (TickStopScope, core/run_flag.hpp): Ctrl+C, SIGTERM,
// stop() or the run's time limit never waits for it to time out.
#pragma once

#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/run_flag.hpp"
#include "python/kit/signal_slices.hpp"
#include "python/runtime/callback_gil.hpp"
#include "python/topic/topic_ops.hpp"

namespace tavik::py {

inline constexpr std::chrono::milliseconds kBlockingSlice = kSignalSlice;

// A blocking send of `timeout` in slices, timed out early once the
// interpreter finalises, or as soon as a slice fails for what the topic could
// not give (a resource, a participant place), which the call then reports.
// Called with the mutex held.
template <class T>
ops::BlockingSend send_blocking_until_exit(Topic<T>& topic, const T& message, std::chrono::nanoseconds timeout) {
    const std::uint64_t start = now_ns();
    const auto span = static_cast<std::uint64_t>(timeout.count());
    const std::uint64_t deadline = start > UINT64_MAX - span ? UINT64_MAX : start + span;
    constexpr auto kSlice = static_cast<std::uint64_t>(std::chrono::nanoseconds(kBlockingSlice).count());
    for (;;) {
        const std::uint64_t now = now_ns();
        const std::uint64_t left = deadline > now ? deadline - now : 0;
        const ops::BlockingSend r =
            topic.send_blocking(message, std::chrono::nanoseconds(std::min(left, kSlice)));
        if (r != ops::BlockingSend::TimedOut || left <= kSlice || topic.ring().open_failed() ||
            interpreter_finalizing() || TickStopScope::run_told_to_stop())
            return r;
    }
}

// 1 placed, 0 not placed, kNoBlockingPath (a blocking send in a mode that has
// no blocking path: nothing sent), -1 with the Python error set (a poisoned mutex:
// the internal error "<prefix> poisoned..."; something the topic needed that
// could not be opened, see UseOutcome; an exception raised by a signal
// handler during a blocking wait).
template <class T>
int send_step(const TopicRef& t, const T& message, SendMode mode, std::chrono::nanoseconds timeout,
              const char* poisoned_prefix) {
    CellRef cell = t.cell;  // keeps the handle alive while released
    struct Answer {
        ops::BlockingSend result;
        UseOutcome use;
        bool last;  // the wait is over
    };
    const bool sliced = mode == SendMode::Blocking && timeout > kBlockingSlice && handles_signals();
    std::optional<std::uint64_t> deadline;  // set when the mutex is first held
    auto step = [&](TopicCell& c) {
        Topic<T>& topic = static_cast<TypedCell<T>&>(c).topic;
        ops::BlockingSend r = ops::BlockingSend::Sent;
        bool last = true;
        switch (mode) {
            case SendMode::Lossy: topic.send(message); break;
            case SendMode::Try:
                if (!topic.try_send(message)) r = ops::BlockingSend::TimedOut;
                break;
            case SendMode::Blocking: {
                std::chrono::nanoseconds slice = timeout;
                if (sliced) {
                    const std::uint64_t now = now_ns();
                    const auto span = static_cast<std::uint64_t>(timeout.count());
                    if (!deadline) deadline = now > UINT64_MAX - span ? UINT64_MAX : now + span;
                    const std::uint64_t left = *deadline > now ? *deadline - now : 0;
                    last = left <= static_cast<std::uint64_t>(std::chrono::nanoseconds(kBlockingSlice).count());
                    slice = last ? std::chrono::nanoseconds(left) : std::chrono::nanoseconds(kBlockingSlice);
                }
                r = sliced ? topic.send_blocking(message, slice) : send_blocking_until_exit(topic, message, slice);
                break;
            }
        }
        // (A lossy send answers Sent whether or not it placed the message.)
        const UseOutcome use = take_use_outcome(c);
        // A call that met a resource it could not open ends with that failure.
        const bool over = last || r != ops::BlockingSend::TimedOut || use == UseOutcome::Failure;
        return Answer{r, use, over};
    };
    for (;;) {
        std::optional<Answer> answer = run_released(*cell, step);
        if (!answer) {
            raise_poisoned_step(poisoned_prefix);
            return -1;
        }
        if (!report_use_outcome(t.name, answer->use)) return -1;
        if (answer->last) {
            if (answer->result == ops::BlockingSend::Unsupported) return kNoBlockingPath;
            return answer->result == ops::BlockingSend::Sent ? 1 : 0;
        }
        // Between two slices, with the interpreter lock and without the mutex.
        if (PyErr_CheckSignals() != 0) return -1;
        if (TickStopScope::run_told_to_stop()) return 0;
    }
}

}  // namespace tavik::py
