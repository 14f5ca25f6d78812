// Registration: completion of the timing fields and the checks with their
// exact texts, as a table of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scheduling/executors/node_registration.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using Kind = ExecutionClass::Kind;

// Minimal Node for the tests: it reports the name it was built with and does nothing when ticked,
// so only the registration logic is exercised.
struct NamedNode : Node {
    explicit NamedNode(std::string n) : n_(std::move(n)) {}
    std::string_view name() const override { return n_; }
    void tick() override {}
    std::string n_;
};

// Wraps a NamedNode in a registration. The default name "cam" is the one every expected error text
// below quotes as node 'cam', and the empty_name case passes "" to hit the name check.
NodeRegistration reg(std::string name = "cam") { return NodeRegistration(std::make_unique<NamedNode>(std::move(name))); }

// Builds a registration with a rate. The same value goes into both rate_hz and timing_rate_hz, so
// every case with a rate sees matching rate fields.
NodeRegistration with_rate(double hz) {
    NodeRegistration r = reg();
    r.rate_hz = hz;
    r.timing_rate_hz = hz;
    return r;
}

// Expected state of a registration after a successful validate(): the execution class, the RT
// flag, the budget and deadline, and whether the timing was derived from a rate.
struct Completed {
    Kind kind;
    bool is_rt;
    std::optional<std::chrono::nanoseconds> budget, deadline;
    bool timing_derived;
};

// One valid row: a label used as the test name, a factory for the registration, and the state
// validate() must leave behind. Captureless lambdas convert to the plain function pointer in make.
struct ValidCase {
    const char* label;
    NodeRegistration (*make)();
    Completed want;
};

class RegistrationCompletes : public testing::TestWithParam<ValidCase> {};

// validate() is called on r and then r's own fields are checked, so a successful validate() fills
// in the missing timing fields in place.
TEST_P(RegistrationCompletes, AsTheTableSays) {
    NodeRegistration r = GetParam().make();
    auto res = r.validate();
    // The streamed error text is only evaluated when the assertion fails, so res.error() is never
    // read on success.
    ASSERT_TRUE(res.ok()) << res.error().to_string();
    const Completed& w = GetParam().want;
    EXPECT_EQ(r.execution_class.kind(), w.kind);
    EXPECT_EQ(r.is_rt, w.is_rt);
    EXPECT_EQ(r.budget, w.budget);
    EXPECT_EQ(r.deadline, w.deadline);
    EXPECT_EQ(r.timing_derived, w.timing_derived);
}

// Each label becomes the parameter name through the generator at the end. Labels must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistrationCompletes,
    testing::Values(
        ValidCase{"rate_only", [] { return with_rate(100); }, {Kind::Rt, true, 8ms, 9500us, true}},
        ValidCase{"rate_and_budget",
                  [] {
                      // A budget given with a rate is kept as 2ms. Only the deadline is derived:
                      // 95% of the 10ms period gives 9500us, and timing_derived is still true.
                      auto r = with_rate(100);
                      r.budget = 2ms;
                      return r;
                  },
                  {Kind::Rt, true, 2ms, 9500us, true}},
        ValidCase{"budget_only",
                  [] {
                      // With a budget alone, the expected deadline equals the budget (2ms) and
                      // timing_derived is false, since no rate was given.
                      auto r = reg();
                      r.budget = 2ms;
                      return r;
                  },
                  {Kind::Rt, true, 2ms, 2ms, false}},
        ValidCase{"deadline_only",
                  [] {
                      // With a deadline alone, the node still counts as RT, but no budget is
                      // expected to be filled in.
                      auto r = reg();
                      r.deadline = 3ms;
                      return r;
                  },
                  {Kind::Rt, true, std::nullopt, 3ms, false}},
        ValidCase{"rate_with_compute",
                  [] {
                      // .compute() overrides the RT class a rate would otherwise give, and then
                      // neither budget nor deadline is derived.
                      auto r = with_rate(100);
                      r.compute();
                      return r;
                  },
                  {Kind::Compute, false, std::nullopt, std::nullopt, false}},
        ValidCase{"plain", [] { return reg(); }, {Kind::BestEffort, false, std::nullopt, std::nullopt, false}},
        ValidCase{"event_node",
                  [] {
                      // .on(topic) makes an Event node with no RT timing.
                      auto r = reg();
                      r.on("scan");
                      return r;
                  },
                  {Kind::Event, false, std::nullopt, std::nullopt, false}},
        ValidCase{"second_class_step_wins",
                  [] {
                      // The class setters chain, and the last one applied decides the class:
                      // Event, then Compute, then AsyncIo leaves AsyncIo.
                      auto r = reg();
                      r.on("scan").compute().async_io();
                      return r;
                  },
                  {Kind::AsyncIo, false, std::nullopt, std::nullopt, false}},
        ValidCase{"rate_3hz_rounds_to_nearest",
                  [] { return with_rate(3); },
                  {Kind::Rt, true, 266'666'667ns, 316'666'667ns, true}}),
    [](const auto& info) { return std::string(info.param.label); });

// One refused row: a label, a factory, and the exact to_string() text validate() must return.
struct RefusedCase {
    const char* label;
    NodeRegistration (*make)();
    const char* text;
};

class RegistrationRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(RegistrationRefused, WithTheExactText) {
    NodeRegistration r = GetParam().make();
    auto res = r.validate();
    ASSERT_FALSE(res.ok());
    // Every refused case must report InvalidInput, and its text starts with "Invalid input: ".
    EXPECT_EQ(res.error().kind(), TavikError::Kind::InvalidInput);
    EXPECT_EQ(res.error().to_string(), GetParam().text);
}

// The expected texts are compared byte for byte, including the em dashes and the units chosen for
// durations: ms for small values and whole seconds for the years-long ones.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistrationRefused,
    testing::Values(
        RefusedCase{"rate_nan", [] { return with_rate(std::nan("")); },
                    "Invalid input: Invalid value for 'rate_hz': 'NaN' — must be finite and > 0"},
        RefusedCase{"rate_inf", [] { return with_rate(INFINITY); },
                    "Invalid input: Invalid value for 'rate_hz': 'inf' — must be finite and > 0"},
        RefusedCase{"rate_zero", [] { return with_rate(0); },
                    "Invalid input: Invalid value for 'rate_hz': '0' — must be finite and > 0"},
        RefusedCase{"rate_negative", [] { return with_rate(-2.5); },
                    "Invalid input: Invalid value for 'rate_hz': '-2.5' — must be finite and > 0"},
        RefusedCase{"rate_too_small_for_a_period", [] { return with_rate(1e-12); },
                    "Invalid input: Invalid value for 'rate_hz': '1e-12' — must be finite and > 0, with a "
                    "period that fits in a duration (about 292 years)"},
        RefusedCase{"empty_event_topic",
                    [] {
                        // An empty topic is refused at validate() time, not when .on("") is
                        // called, since the factory still returns normally.
                        auto r = reg();
                        r.on("");
                        return r;
                    },
                    "Invalid input: Invalid value for 'on(topic)': '\"\"' — node 'cam': event topic name must not be "
                    "empty — .on(\"\") creates a node that can never trigger."},
        RefusedCase{"zero_deadline",
                    [] {
                        // A zero deadline is refused on its own, with no budget or rate given.
                        auto r = reg();
                        r.deadline = 0ns;
                        return r;
                    },
                    "Invalid input: Invalid value for 'deadline': '0' — deadline must be > 0 (a zero deadline is "
                    "meaningless for RT guarantees)"},
        RefusedCase{"zero_budget",
                    [] {
                        // A valid 1ms deadline is added so the zero budget is the only fault in
                        // this registration.
                        auto r = reg();
                        r.budget = 0ns;
                        r.deadline = 1ms;
                        return r;
                    },
                    "Invalid input: Invalid value for 'budget': '0' — tick budget must be > 0"},
        RefusedCase{"budget_above_the_derived_deadline",
                    [] {
                        // At 50Hz the period is 20ms and the derived deadline is 95% of it, 19ms.
                        // The given 5s budget, printed as 5000ms, exceeds it, so the text suggests
                        // a smaller budget or an explicit deadline.
                        auto r = with_rate(50);
                        r.budget = 5s;
                        return r;
                    },
                    "Invalid input: Conflicting configuration: 'budget' vs 'deadline' — node 'cam': its budget of "
                    "5000ms exceeds its deadline of 19ms, derived from its rate (95% of its 20ms period). Give a "
                    "budget of at most 19ms, or a deadline as well."},
        RefusedCase{"derived_budget_above_the_deadline",
                    [] {
                        // Here the budget is the derived value: 80% of the 20ms period gives 16ms,
                        // which exceeds the given 10ms deadline. The text then only suggests
                        // adding a budget.
                        auto r = with_rate(50);
                        r.deadline = 10ms;
                        return r;
                    },
                    "Invalid input: Conflicting configuration: 'budget' vs 'deadline' — node 'cam': its budget of "
                    "16ms, derived from its rate (80% of its 20ms period), exceeds its deadline of 10ms. Give a "
                    "budget of at most 10ms as well."},
        RefusedCase{"budget_above_the_given_deadline",
                    [] {
                        // With both values given, the text suggests changing either one: a budget
                        // of at most 1ms or a deadline of at least 5ms.
                        auto r = reg();
                        r.budget = 5ms;
                        r.deadline = 1ms;
                        return r;
                    },
                    "Invalid input: Conflicting configuration: 'budget' vs 'deadline' — node 'cam': its budget of "
                    "5ms exceeds its deadline of 1ms. Give a budget of at most 1ms, or a deadline of at least 5ms."},
        RefusedCase{"budget_above_the_given_deadline_with_a_rate",
                    [] {
                        // When both budget and deadline are given, the rate plays no part in the
                        // message, which matches the case without a rate word for word.
                        auto r = with_rate(100);
                        r.budget = 5ms;
                        r.deadline = 1ms;
                        return r;
                    },
                    "Invalid input: Conflicting configuration: 'budget' vs 'deadline' — node 'cam': its budget of "
                    "5ms exceeds its deadline of 1ms. Give a budget of at most 1ms, or a deadline of at least 5ms."},
        RefusedCase{"budget_above_a_derived_deadline_of_years",
                    [] {
                        // At 1e-9 Hz the period is 1e9 s, which is 1e18 ns and still fits in a
                        // nanoseconds duration. 95% of it is 9.5e17 ns, printed as 950000000s, and
                        // the 9.6e17 ns budget exceeds it.
                        auto r = with_rate(1e-9);
                        r.budget = std::chrono::nanoseconds(960'000'000'000'000'000);
                        return r;
                    },
                    "Invalid input: Conflicting configuration: 'budget' vs 'deadline' — node 'cam': its budget of "
                    "960000000s exceeds its deadline of 950000000s, derived from its rate (95% of its 1000000000s "
                    "period). Give a budget of at most 950000000s, or a deadline as well."},
        RefusedCase{"empty_name",
                    [] { return reg(""); },
                    "Invalid input: Invalid value for 'node name': '' — a node needs a name that is not empty: the "
                    "scheduler keys its watchdog, its registry slot, its presence file and its pause/kill flags by "
                    "it"},
        RefusedCase{"freshness_on_rt",
                    [] {
                        // Freshness timeouts are refused on RT nodes. The ones pushed here use
                        // topic "odom", a 100ms timeout and StalePolicy::Warn.
                        auto r = with_rate(50);
                        r.freshness.push_back(
                            std::make_unique<SubscriptionFreshness>("odom", 100ms, StalePolicy::Warn, 0));
                        return r;
                    },
                    "Invalid input: Conflicting configuration: '.subscribe_with_timeout()' vs '.rate()/.budget()/"
                    ".deadline() (RT)' — node 'cam' declares a subscription-freshness timeout, but staleness is only "
                    "checked on the main-thread tick path — on .rate()/.budget()/.deadline() (RT) it would never be "
                    "evaluated. Drop the execution-class hint so the node runs on the main loop, or remove "
                    ".subscribe_with_timeout() rather than rely on a stale-data watchdog that will not run."},
        RefusedCase{"freshness_on_event",
                    [] {
                        // The same freshness entry on an Event node is refused with the class
                        // named as '.event()'.
                        auto r = reg();
                        r.on("scan");
                        r.freshness.push_back(
                            std::make_unique<SubscriptionFreshness>("odom", 100ms, StalePolicy::Warn, 0));
                        return r;
                    },
                    "Invalid input: Conflicting configuration: '.subscribe_with_timeout()' vs '.event()' — node 'cam' "
                    "declares a subscription-freshness timeout, but staleness is only checked on the main-thread tick "
                    "path — on .event() it would never be evaluated. Drop the execution-class hint so the node runs "
                    "on the main loop, or remove .subscribe_with_timeout() rather than rely on a stale-data watchdog "
                    "that will not run."},
        RefusedCase{"no_alloc_best_effort",
                    [] {
                        // .no_alloc() with no rate, budget or deadline leaves the node
                        // best-effort, so the flag is refused.
                        auto r = reg();
                        r.no_alloc = true;
                        return r;
                    },
                    "Invalid input: Conflicting configuration: '.no_alloc()' vs 'best-effort (no .rate()/.budget()/"
                    ".deadline())' — node 'cam' sets .no_alloc(), but allocation checking is only performed by the RT "
                    "executor — on best-effort (no .rate()/.budget()/.deadline()) it would be silently ignored. Add "
                    ".rate(), .budget() or .deadline() to make this an RT node, or drop .no_alloc() rather than rely "
                    "on a check that will not run."},
        RefusedCase{"no_alloc_compute",
                    [] {
                        // .no_alloc() on a Compute node is refused too. Only an RT class accepts
                        // it.
                        auto r = reg();
                        r.compute();
                        r.no_alloc = true;
                        return r;
                    },
                    "Invalid input: Conflicting configuration: '.no_alloc()' vs '.compute()' — node 'cam' sets "
                    ".no_alloc(), but allocation checking is only performed by the RT executor — on .compute() it "
                    "would be silently ignored. Add .rate(), .budget() or .deadline() to make this an RT node, or drop "
                    ".no_alloc() rather than rely on a check that will not run."},
        RefusedCase{"rt_flag_with_async_io",
                    [] {
                        // Setting is_rt directly after .async_io() gives a contradiction that
                        // validate() reports, instead of one setting silently winning.
                        auto r = reg();
                        r.async_io();
                        r.is_rt = true;
                        return r;
                    },
                    "Invalid input: Conflicting configuration: 'is_rt / .rate()' vs '.async_io()' — node 'cam' is "
                    "marked as RT but has execution class 'async_io' — these are contradictory. Use either RT "
                    "scheduling or async_io scheduling, not both."},
        RefusedCase{"budget_with_compute",
                    [] {
                        // A budget next to .compute() is refused, and the text names the class as
                        // 'Compute'.
                        auto r = reg();
                        r.compute();
                        r.budget = 2ms;
                        return r;
                    },
                    "Invalid input: Conflicting configuration: 'budget / deadline' vs 'execution class Compute' — node "
                    "'cam' has budget/deadline set but uses a non-RT execution class. Budget/deadline are only "
                    "meaningful for RT nodes. Either remove .compute()/.async_io()/.on() or remove "
                    ".budget()/.deadline()."},
        RefusedCase{"deadline_with_event",
                    [] {
                        // For an Event class the text shows the topic quoted, as Event("scan"),
                        // the same form debug_text() produces.
                        auto r = reg();
                        r.on("scan");
                        r.deadline = 2ms;
                        return r;
                    },
                    "Invalid input: Conflicting configuration: 'budget / deadline' vs 'execution class "
                    "Event(\"scan\")' — node 'cam' has budget/deadline set but uses a non-RT execution class. "
                    "Budget/deadline are only meaningful for RT nodes. Either remove .compute()/.async_io()/.on() or "
                    "remove .budget()/.deadline()."}),
    [](const auto& info) { return std::string(info.param.label); });

// period_of turns a rate in Hz into a period, rounded to the nearest nanosecond. For example,
// 1e9/3 = 333,333,333.3 ns gives 333,333,333ns. It returns nullopt for zero, and for rates so
// small that the period cannot fit in a duration. That includes denorm_min, whose reciprocal
// overflows a double.
TEST(RegistrationPeriod, Conversions) {
    EXPECT_EQ(period_of(100), 10ms);
    EXPECT_EQ(period_of(3), 333'333'333ns);
    EXPECT_EQ(period_of(0), std::nullopt);
    EXPECT_EQ(period_of(1e-12), std::nullopt);
    EXPECT_EQ(period_of(std::numeric_limits<double>::denorm_min()), std::nullopt);
}

// debug_text prints the class kind, and for Event it also prints the topic in quotes, with an
// inner quote escaped by a backslash: a"b becomes Event("a\"b"). A default-constructed class is
// BestEffort.
TEST(ExecutionClassText, DebugForms) {
    EXPECT_EQ(ExecutionClass::rt().debug_text(), "Rt");
    EXPECT_EQ(ExecutionClass::event("a\"b").debug_text(), "Event(\"a\\\"b\")");
    EXPECT_EQ(ExecutionClass().debug_text(), "BestEffort");
}

}  // namespace
}  // namespace tavik
