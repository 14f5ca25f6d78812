"""The node builder and Miss: what each setter accepts, the texts of its
refusals, and what build() hands to the scheduler."""

import pytest

import tavik
from scheduler_nodes import Counter


@pytest.fixture
def builder():
    return tavik.Scheduler().node(Counter("built"))


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda b: b.budget(1.5), ValueError,
         "budget=1.500s is unusually large (>1.5 ticks at any reasonable rate): a budget is in seconds (at most 1 s here). For 1.5 milliseconds give "
         "0.0015, for 1.5 microseconds 1.5e-06"),
        (lambda b: b.budget(1e20), ValueError,
         "budget=1e+20s is unusually large (>1e+20 ticks at any reasonable rate): a budget is in seconds (at most 1 s here). For 1e+20 milliseconds give "
         "1e+17, for 1e+20 microseconds 100000000000000"),
        (lambda b: b.budget(0), RuntimeError, "budget must be positive and finite"),
        (lambda b: b.budget(float("nan")), RuntimeError, "budget must be positive and finite"),
        (lambda b: b.budget(float("inf")), RuntimeError, "budget must be positive and finite"),
        (lambda b: b.deadline(5.5), ValueError,
         "deadline=5.500s is unusually large: a deadline is in seconds (at most 5 s here). For 5.5 milliseconds give "
         "0.0055, for 5.5 microseconds 5.5e-06"),
        (lambda b: b.deadline(5.0001), ValueError,
         "deadline=5.0001s is unusually large: a deadline is in seconds (at most 5 s here). For 5.0001 milliseconds "
         "give 0.0050001, for 5.0001 microseconds 5.0001e-06"),
        (lambda b: b.deadline(1e308), ValueError,
         "deadline=1e+308s is unusually large: a deadline is in seconds (at most 5 s here). For 1e+308 "
         "milliseconds give 1e+305, for 1e+308 microseconds 1e+302"),
        (lambda b: b.deadline(-1), RuntimeError, "deadline must be positive and finite"),
        (lambda b: b.deadline(float("nan")), RuntimeError, "deadline must be positive and finite"),
        (lambda b: b.watchdog(0), RuntimeError, "watchdog must be positive and finite"),
        (lambda b: b.watchdog(float("-inf")), RuntimeError, "watchdog must be positive and finite"),
        (lambda b: b.failure_policy("Restart"), RuntimeError,
         "Unknown failure policy 'Restart'. Use 'fatal', 'restart', 'skip', or 'ignore'"),
    ],
)
def test_refusals(builder, call, error, text):
    # A time that is not positive and finite is a RuntimeError, one too large
    # a ValueError, either naming the argument.
    with pytest.raises(error) as info:
        call(builder)
    assert type(info.value) is error
    assert str(info.value) == text
    if "policy" not in text:
        assert info.value.__notes__ == ["while processing 'seconds'"]


@pytest.mark.parametrize(
    "call, error, param",
    [
        (lambda b: b.order(-1), OverflowError, "order"),
        (lambda b: b.order(2 ** 32), OverflowError, "order"),
        (lambda b: b.rate("fast"), TypeError, "rate"),
        (lambda b: b.budget("x"), TypeError, "seconds"),
        (lambda b: b.on_miss(3), TypeError, "policy"),
        (lambda b: b.on(None), TypeError, "topic"),
        (lambda b: b.priority(2 ** 31), OverflowError, "prio"),
        (lambda b: b.core(-1), OverflowError, "cpu_id"),
        (lambda b: b.failure_policy("fatal", max_retries=-1), OverflowError, "max_retries"),
        (lambda b: b.failure_policy("nonsense", cooldown_ms="x"), TypeError, "cooldown_ms"),
    ],
)
def test_argument_conversions_name_the_parameter(builder, call, error, param):
    with pytest.raises(error) as info:
        call(builder)
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_every_setter_returns_the_same_builder(builder):
    steps = [lambda b: b.order(3), lambda b: b.rate(10), lambda b: b.budget(1.0), lambda b: b.deadline(5.0),
             lambda b: b.on_miss("anything"), lambda b: b.failure_policy("skip", cooldown_ms=1500),
             lambda b: b.on("topic"), lambda b: b.compute(), lambda b: b.async_io(), lambda b: b.priority(-5),
             lambda b: b.core(1), lambda b: b.watchdog(3600)]
    for step in steps:
        assert step(builder) is builder


def test_build_adds_the_node_and_returns_the_scheduler():
    sched = tavik.Scheduler()
    node = Counter("built")
    assert sched.node(node).order(2).build() is sched
    assert repr(sched) == "Scheduler(nodes=1, tick_rate=100Hz)"
    sched.tick_once()
    assert node.ticks == 1


def test_build_reports_what_add_refuses():
    sched = tavik.Scheduler()
    b = sched.node(Counter("built")).on_miss("SAFE_MODE")
    with pytest.raises(RuntimeError) as info:
        b.build()
    assert str(info.value) == ("Unknown miss policy 'SAFE_MODE'. Use Miss.WARN, Miss.SKIP, Miss.SAFE_MODE, "
                               "or Miss.STOP")
    b.on_miss(tavik.Miss.SAFE_MODE).rate(30.0).build()
    b.build()  # the builder is not consumed: a second node of that name
    with pytest.raises(RuntimeError, match="duplicate node name"):
        sched.tick_once()


def test_an_event_node_with_a_budget_is_refused_by_validation():
    sched = tavik.Scheduler()
    with pytest.raises(RuntimeError, match="^Invalid node configuration: "):
        sched.node(Counter()).compute().budget(0.001).build()


@pytest.mark.parametrize(
    "constant, text",
    [("WARN", "warn"), ("SKIP", "skip"), ("SAFE_MODE", "safe_mode"), ("STOP", "stop")],
)
def test_miss_constants(constant, text):
    assert getattr(tavik.Miss, constant) == text
    assert type(getattr(tavik.Miss, constant)) is str


@pytest.mark.parametrize("cls", [lambda: tavik.Miss, lambda: type(tavik.Scheduler().node(object()))])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()()
    assert cls().__module__ == "tavik._tavik"


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"failure_policy": "Restart"}, RuntimeError,
         "Unknown failure policy 'Restart'. Use 'fatal', 'restart', 'skip', or 'ignore'"),
        ({"on_miss": "SAFE_MODE"}, RuntimeError,
         "Unknown miss policy 'SAFE_MODE'. Use Miss.WARN, Miss.SKIP, Miss.SAFE_MODE, or Miss.STOP"),
        ({"rate": 0}, ValueError, "frequency must be finite and positive (got 0): rate must be greater than 0 "
                                  "(at least 1e-09 Hz) and at most 10000 Hz (got 0)"),
        ({"rate": -1.5}, ValueError, "frequency must be finite and positive (got -1.5): rate must be greater than 0 "
                                     "(at least 1e-09 Hz) and at most 10000 Hz (got -1.5)"),
        ({"budget": -0.001}, ValueError,
         "cannot convert float seconds to Duration: value is negative: expected a number of seconds from 0 to 9.2e9 "
         "(about 292 years), got -0.001"),
        ({"deadline": float("inf")}, ValueError,
         "cannot convert float seconds to Duration: value is either too big or NaN: expected a number of seconds from "
         "0 to 9.2e9 (about 292 years), got inf"),
        ({"rate": 50, "budget": 5}, RuntimeError,
         "Invalid node configuration: Invalid input: Conflicting configuration: 'budget' vs 'deadline' \u2014 node "
         "'counter': its budget of 5000ms exceeds its deadline of 19ms, derived from its rate (95% of its 20ms "
         "period). Give a budget of at most 19ms, or a deadline as well."),
        ({"rate": 50, "deadline": 0.01}, RuntimeError,
         "Invalid node configuration: Invalid input: Conflicting configuration: 'budget' vs 'deadline' \u2014 node "
         "'counter': its budget of 16ms, derived from its rate (80% of its 20ms period), exceeds its deadline of "
         "10ms. Give a budget of at most 10ms as well."),
        ({"budget": 0}, RuntimeError, None),
        ({"order": 2 ** 32}, OverflowError, None),
    ],
)
def test_add_refusals(kwargs, error, text):
    sched = tavik.Scheduler()
    with pytest.raises(error) as info:
        sched.add(Counter(), **kwargs)
    if text:
        assert str(info.value) == text
    if kwargs == {"budget": 0}:
        assert str(info.value).startswith("Invalid node configuration: ")
    assert repr(sched) == "Scheduler(nodes=0, tick_rate=100Hz)"


@pytest.mark.parametrize("add", [lambda s: s.add(Counter), lambda s: s.node(Counter).build()], ids=["add", "builder"])
def test_a_node_class_is_refused(add):
    sched = tavik.Scheduler()
    with pytest.raises(TypeError) as info:
        add(sched)
    assert str(info.value) == "expected a node object, got the class Counter; pass an instance, Counter()"
    assert info.value.__notes__ == ["while processing 'node'"]
    assert repr(sched) == "Scheduler(nodes=0, tick_rate=100Hz)"


@pytest.mark.parametrize(
    "add, text",
    [
        (lambda s: s.add(Counter(), rate=100, budget=0.005, deadline=0.001),
         "Conflicting configuration: 'budget' vs 'deadline' \u2014 node 'counter': its budget of 5ms exceeds its "
         "deadline of 1ms. Give a budget of at most 1ms, or a deadline of at least 5ms."),
        (lambda s: s.node(Counter()).rate(100).budget(0.005).deadline(0.001).build(),
         "Conflicting configuration: 'budget' vs 'deadline' \u2014 node 'counter': its budget of 5ms exceeds its "
         "deadline of 1ms. Give a budget of at most 1ms, or a deadline of at least 5ms."),
        (lambda s: s.add(Counter(), budget=0.0025, deadline=0.0015),
         "Conflicting configuration: 'budget' vs 'deadline' \u2014 node 'counter': its budget of 2.5ms exceeds its "
         "deadline of 1.5ms. Give a budget of at most 1.5ms, or a deadline of at least 2.5ms."),
        (lambda s: s.add(Counter("")),
         "Invalid value for 'node name': '' \u2014 a node needs a name that is not empty: the scheduler keys its "
         "watchdog, its registry slot, its presence file and its pause/kill flags by it"),
        (lambda s: s.node(Counter("")).rate(10).build(),
         "Invalid value for 'node name': '' \u2014 a node needs a name that is not empty: the scheduler keys its "
         "watchdog, its registry slot, its presence file and its pause/kill flags by it"),
    ],
    ids=["add", "builder", "add_without_rate", "empty_name", "empty_name_builder"],
)
def test_contradictory_timing_and_an_empty_name_are_refused(add, text):
    sched = tavik.Scheduler()
    with pytest.raises(RuntimeError) as info:
        add(sched)
    assert str(info.value) == "Invalid node configuration: Invalid input: " + text
    assert repr(sched) == "Scheduler(nodes=0, tick_rate=100Hz)"


def test_add_reads_name_and_rate_from_the_object(capfd):
    sched = tavik.Scheduler()
    sched.add(Counter("cam", rate=30.0))
    out = capfd.readouterr().out
    assert "'cam'" in out and "30.0Hz" in out
    for rate in (None, "fast"):
        node = Counter("plain")
        node.rate = rate
        sched.add(node)
    with pytest.raises(AttributeError):
        sched.add(object())
    with pytest.raises(TypeError):
        sched.add(type("Named", (), {"name": 5})())
