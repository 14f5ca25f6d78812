/*
 * A registration is validated in two stages. complete first fills in budget and deadline from the
 * timing rate and may promote a best-effort node to RT. validate then runs its checks in a fixed
 * order and returns the first failure as a ValidationError. The conversion helpers report bad
 * input or int64 overflow as nullopt.
 */
#include "scheduling/executors/node_registration.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "core/format.hpp"

namespace tavik {

namespace {

using Kind = ExecutionClass::Kind;

// Rejects NaN, infinities, zero and negatives; every rate goes through this before anything
// divides by it.
bool positive_finite(double r) { return std::isfinite(r) && r > 0.0; }

TavikError invalid_value(std::string field, std::string value, std::string reason) {
    return ValidationError::InvalidValue{std::move(field), std::move(value), std::move(reason)};
}

TavikError conflict(std::string a, std::string b, std::string reason) {
    return ValidationError::Conflict{std::move(a), std::move(b), std::move(reason)};
}

// Hint of the freshness check (check 5).
std::string_view freshness_hint(Kind k) {
    switch (k) {
        case Kind::Rt: return ".rate()/.budget()/.deadline() (RT)";
        case Kind::Compute: return ".compute()";
        case Kind::Event: return ".event()";
        case Kind::AsyncIo: return ".async_io()";
        case Kind::BestEffort: break;
    }
    // Best-effort needs no hint because the freshness check skips that class.
    return "";
}

// Hint of the allocation-check check (check 6).
std::string_view no_alloc_hint(Kind k) {
    switch (k) {
        case Kind::Compute: return ".compute()";
        case Kind::Event: return ".event()";
        case Kind::AsyncIo: return ".async_io()";
        case Kind::BestEffort: return "best-effort (no .rate()/.budget()/.deadline())";
        case Kind::Rt: break;
    }
    // Rt needs no hint because the no-alloc check requires a class other than Rt.
    return "";
}

std::string_view class_word(Kind k) {
    switch (k) {
        case Kind::Compute: return "compute";
        case Kind::Event: return "event";
        case Kind::AsyncIo: return "async_io";
        default: return "";
    }
}

void complete(NodeRegistration& r) {
    // Taken before the rate fills anything in, so this reflects only timing the caller gave.
    const bool timing_given = r.budget.has_value() || r.deadline.has_value();
    // Timing is derived only for nodes marked is_rt or in the best-effort class, and only from a
    // usable timing_rate_hz.
    if (r.timing_rate_hz && positive_finite(*r.timing_rate_hz) &&
        (r.is_rt || r.execution_class.is(Kind::BestEffort))) {
        const double period = 1.0 / *r.timing_rate_hz;
        // Example: 100 Hz gives a 10 ms period, so the budget is 8 ms (80%) and the deadline 9.5
        // ms (95%).
        auto budget = nanos_from_secs(period * 0.8);
        auto deadline = nanos_from_secs(period * 0.95);
        // A rate whose period does not fit derives nothing; check 1 refuses it.
        if (budget && deadline) {
            // A value the caller gave always wins; only a missing one is derived, and the derived
            // flag lets timing_conflict say where the value came from.
            if (!r.budget) {
                r.budget = budget;
                r.budget_derived = true;
            }
            if (!r.deadline) {
                r.deadline = deadline;
                r.deadline_derived = true;
            }
            r.timing_derived = r.budget_derived || r.deadline_derived;
            // A best-effort node with a usable rate becomes RT, since it now has a budget and a
            // deadline.
            if (r.execution_class.is(Kind::BestEffort)) {
                r.execution_class = ExecutionClass::rt();
                r.is_rt = true;
            }
        }
    }
    // A budget alone also serves as the deadline; for example, a 5 ms budget gives a 5 ms
    // deadline.
    if (!r.deadline && r.budget) r.deadline = r.budget;
    // A best-effort node given a budget or deadline is promoted to RT even without a rate.
    if (timing_given && r.execution_class.is(Kind::BestEffort)) {
        r.execution_class = ExecutionClass::rt();
        r.is_rt = true;
    }
}

std::string ms_text(std::chrono::nanoseconds d) { return ms_or_duration(d, -1); }

// A budget above the deadline, whether both were given or one was derived
// from the rate: a tick within its budget could still miss its deadline.
std::optional<TavikError> timing_conflict(const NodeRegistration& r, const std::string& n) {
    // An equal budget and deadline is allowed; only a budget strictly above the deadline
    // conflicts.
    if (!r.budget || !r.deadline || *r.budget <= *r.deadline) return std::nullopt;
    const std::optional<std::chrono::nanoseconds> p = r.timing_rate_hz ? period_of(*r.timing_rate_hz) : std::nullopt;
    const std::string period = p ? ms_text(*p) : "?";
    const std::string budget =
        r.budget_derived ? fmt::format("{}, derived from its rate (80% of its {} period),", ms_text(*r.budget), period)
                         : ms_text(*r.budget);
    const std::string deadline =
        r.deadline_derived
            ? fmt::format("{}, derived from its rate (95% of its {} period)", ms_text(*r.deadline), period)
            : ms_text(*r.deadline);
    // The advice depends on which value was derived: a derived budget is overridden only by giving
    // a budget, while a derived deadline can instead be replaced by giving one.
    const std::string fix =
        r.budget_derived    ? fmt::format("Give a budget of at most {} as well", ms_text(*r.deadline))
        : r.deadline_derived ? fmt::format("Give a budget of at most {}, or a deadline as well", ms_text(*r.deadline))
                             : fmt::format("Give a budget of at most {}, or a deadline of at least {}",
                                           ms_text(*r.deadline), ms_text(*r.budget));
    return conflict("budget", "deadline",
                    fmt::format("node '{}': its budget of {} exceeds its deadline of {}. {}.", n, budget, deadline, fix));
}

}  // namespace

std::optional<std::chrono::nanoseconds> nanos_from_secs(double seconds) noexcept {
    // Zero seconds gives a zero duration; negative, NaN and infinite values give nullopt.
    if (!std::isfinite(seconds) || seconds < 0.0) return std::nullopt;
    // Rounded to the nearest nanosecond, so 1/3 s becomes 333333333 ns.
    const double ns = std::round(seconds * 1e9);
    // 2^63 is the first double beyond int64.
    if (ns >= 9223372036854775808.0) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

std::optional<std::chrono::nanoseconds> period_of(double rate_hz) noexcept {
    if (!positive_finite(rate_hz)) return std::nullopt;
    // A tiny rate such as 1e-12 Hz gives 1e21 ns, which is beyond int64, so the result is nullopt.
    return nanos_from_secs(1.0 / rate_hz);
}

TResult<> NodeRegistration::validate() {
    // complete runs first so that every check below sees the derived timing and any promotion to
    // RT.
    complete(*this);
    // Without a node the name is empty and appears that way in messages; the empty-name check
    // applies only when a node is present.
    const std::string n = node ? std::string(node->name()) : std::string();
    const Kind k = execution_class.kind();

    // The watchdogs, registry slots, presence files and control flags are
    // keyed by the name.
    if (node && n.empty())
        return err(invalid_value("node name", "",
                                 "a node needs a name that is not empty: the scheduler keys its watchdog, its registry "
                                 "slot, its presence file and its pause/kill flags by it"));
    // Checks run in a fixed order and only the first failure is returned.
    if (rate_hz && !positive_finite(*rate_hz))
        return err(invalid_value("rate_hz", short_float(*rate_hz), "must be finite and > 0"));
    if (rate_hz && !period_of(*rate_hz))
        return err(invalid_value("rate_hz", short_float(*rate_hz),
                                 "must be finite and > 0, with a period that fits in a duration (about 292 years)"));
    if (k == Kind::Event && execution_class.topic().empty())
        return err(invalid_value(
            "on(topic)", "\"\"",
            fmt::format("node '{}': event topic name must not be empty — .on(\"\") creates a node that can never "
                        "trigger.",
                        n)));
    // complete may have copied a zero budget into the deadline, so a zero budget alone is reported
    // here as a zero deadline.
    if (deadline && deadline->count() == 0)
        return err(invalid_value("deadline", "0", "deadline must be > 0 (a zero deadline is meaningless for RT guarantees)"));
    if (budget && budget->count() == 0) return err(invalid_value("budget", "0", "tick budget must be > 0"));
    if (auto c = timing_conflict(*this, n)) return err(std::move(*c));
    // k is read after complete, so a best-effort node that was promoted to RT also fails this
    // check.
    if (!freshness.empty() && k != Kind::BestEffort) {
        const auto h = freshness_hint(k);
        return err(conflict(
            ".subscribe_with_timeout()", std::string(h),
            fmt::format("node '{}' declares a subscription-freshness timeout, but staleness is only checked on the "
                        "main-thread tick path — on {} it would never be evaluated. Drop the execution-class hint so "
                        "the node runs on the main loop, or remove .subscribe_with_timeout() rather than rely on a "
                        "stale-data watchdog that will not run.",
                        n, h)));
    }
    // A compute node marked is_rt passes this check but is refused by the is_rt check below.
    if (no_alloc && !is_rt && k != Kind::Rt) {
        const auto h = no_alloc_hint(k);
        return err(conflict(
            ".no_alloc()", std::string(h),
            fmt::format("node '{}' sets .no_alloc(), but allocation checking is only performed by the RT executor — "
                        "on {} it would be silently ignored. Add .rate(), .budget() or .deadline() to make this an RT "
                        "node, or drop .no_alloc() rather than rely on a check that will not run.",
                        n, h)));
    }
    // A node marked RT passes only with class Rt or BestEffort; a compute, event or async_io class
    // conflicts.
    if (is_rt) {
        if (k == Kind::Rt || k == Kind::BestEffort) return {};
        const auto c = class_word(k);
        return err(conflict("is_rt / .rate()", fmt::format(".{}()", c),
                            fmt::format("node '{}' is marked as RT but has execution class '{}' — these are "
                                        "contradictory. Use either RT scheduling or {} scheduling, not both.",
                                        n, c, c)));
    }
    // Reached only when is_rt is false, so any budget or deadline left here belongs to a node that
    // is not marked RT.
    if (budget || deadline)
        return err(conflict("budget / deadline", "execution class " + execution_class.debug_text(),
                            fmt::format("node '{}' has budget/deadline set but uses a non-RT execution class. "
                                        "Budget/deadline are only meaningful for RT nodes. Either remove "
                                        ".compute()/.async_io()/.on() or remove .budget()/.deadline().",
                                        n)));
    return {};
}

}  // namespace tavik
