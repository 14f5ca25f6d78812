"""SchedulerConfig: presets, chainable setters, properties, representation,
and how a Scheduler takes it (and its own arguments)."""

import inspect
import math
import pickle

import pytest

import tavik
from tavik import SchedulerConfig
from scheduler_nodes import Counter

DEFAULT_REPR = ("SchedulerConfig(config=Minimal, tick_rate=100.0Hz, watchdog_timeout_ms=0, max_deadline_misses=100, "
                "memory_locking=false, recording=false)")


@pytest.mark.parametrize(
    "make, text",
    [
        (SchedulerConfig, DEFAULT_REPR),
        (SchedulerConfig.minimal, DEFAULT_REPR),
        (SchedulerConfig.with_watchdog, DEFAULT_REPR.replace("Minimal", "Watchdog").replace("ms=0", "ms=500")),
        (lambda: SchedulerConfig().rate(12.34), DEFAULT_REPR.replace("100.0Hz", "12.3Hz")),
        (lambda: SchedulerConfig().rate(0.25), DEFAULT_REPR.replace("100.0Hz", "0.3Hz")),  # a tie: away from zero
        (lambda: SchedulerConfig.with_watchdog().no_watchdog(), DEFAULT_REPR.replace("Minimal", "Watchdog")),
    ],
)
def test_representations(make, text):
    cfg = make()
    assert repr(cfg) == text
    assert str(cfg) == text


def test_defaults():
    cfg = SchedulerConfig()
    assert (cfg.tick_rate, cfg.watchdog_timeout_ms, cfg.max_deadline_misses, cfg.memory_locking,
            cfg.rt_scheduling_class, cfg.cpu_cores, cfg.black_box_size_mb, cfg.telemetry_endpoint,
            cfg.recording_enabled) == (100.0, 0, 100, False, False, None, 0, None, False)


@pytest.mark.parametrize("bad", [0, -1.0, float("nan"), float("inf"), float("-inf"), -0.0])
def test_tick_rate_must_be_positive_and_finite(bad):
    cfg = SchedulerConfig()
    with pytest.raises(ValueError, match="^tick_rate must be a positive finite number$"):
        cfg.tick_rate = bad
    with pytest.raises(ValueError, match="^tick_rate must be a positive finite number$"):
        cfg.rate(bad)
    assert cfg.tick_rate == 100.0
    cfg.tick_rate = 5e-324
    assert cfg.tick_rate == 5e-324


def test_chainable_setters_change_the_receiver_and_return_a_copy():
    cfg = SchedulerConfig()
    out = cfg.rate(250.0)
    assert out is not cfg and out.tick_rate == cfg.tick_rate == 250.0
    out.tick_rate = 10.0
    assert cfg.tick_rate == 250.0
    chained = SchedulerConfig().rate(50).watchdog_ms(20).blackbox_mb(16).cpu_affinity([2, 3]).telemetry("stdout")
    assert (chained.tick_rate, chained.watchdog_timeout_ms, chained.black_box_size_mb, chained.cpu_cores,
            chained.telemetry_endpoint) == (50.0, 20, 16, [2, 3], "stdout")


def test_the_telemetry_method_says_it_sets_the_telemetry_endpoint_field():
    cfg = SchedulerConfig()
    assert cfg.telemetry("udp://127.0.0.1:9000").telemetry_endpoint == cfg.telemetry_endpoint == "udp://127.0.0.1:9000"
    doc = SchedulerConfig.telemetry.__doc__
    assert doc.startswith("Set the telemetry_endpoint field and return a copy for chaining.")
    assert "TAVIK_TELEMETRY_ENDPOINT" in SchedulerConfig.telemetry_endpoint.__doc__


@pytest.mark.parametrize(
    "field, value",
    [("watchdog_timeout_ms", 7), ("max_deadline_misses", 3), ("memory_locking", True), ("rt_scheduling_class", True),
     ("cpu_cores", [1]), ("cpu_cores", None), ("black_box_size_mb", 4), ("telemetry_endpoint", "udp://x"),
     ("telemetry_endpoint", None), ("recording_enabled", True)],
)
def test_properties_round_trip(field, value):
    cfg = SchedulerConfig()
    setattr(cfg, field, value)
    assert getattr(cfg, field) == value


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.cpu_affinity("23"), TypeError),
        (lambda c: setattr(c, "cpu_cores", "23"), TypeError),
        (lambda c: setattr(c, "tick_rate", "fast"), TypeError),
        (lambda c: setattr(c, "watchdog_timeout_ms", -1), OverflowError),
        (lambda c: setattr(c, "memory_locking", None), TypeError),
        (lambda c: delattr(c, "tick_rate"), AttributeError),
        (lambda c: SchedulerConfig(1), TypeError),
    ],
)
def test_wrong_values_are_refused(call, error):
    with pytest.raises(error):
        call(SchedulerConfig())


def test_a_scheduler_keeps_its_copy_of_the_config():
    cfg = SchedulerConfig().rate(50.0)
    sched = tavik.Scheduler(config=cfg)
    cfg.tick_rate = 10.0
    assert repr(sched) == "Scheduler(nodes=0, tick_rate=50Hz)"
    assert sched.__getstate__() == {"tick_rate_hz": 50.0}


def test_the_scheduler_refuses_a_config_of_another_type():
    with pytest.raises(TypeError) as info:
        tavik.Scheduler(config={"tick_rate": 5})
    assert "SchedulerConfig" in str(info.value)
    assert info.value.__notes__ == ["while processing 'config'"]


@pytest.mark.parametrize(
    "kwargs, error",
    [({"cores": "23"}, TypeError), ({"cores": [-1]}, OverflowError), ({"deterministic": 1}, TypeError),
     ({"name": 5}, TypeError), ({"max_deadline_misses": -1}, OverflowError), ({"telemetry": 1}, TypeError)],
)
def test_scheduler_arguments_are_checked(kwargs, error):
    with pytest.raises(error):
        tavik.Scheduler(**kwargs)


def test_scheduler_construction_and_pickling():
    sched = tavik.Scheduler(config=SchedulerConfig().rate(12.5), name="robot", cores=[0], max_deadline_misses=0,
                            verbose=False)
    assert repr(sched) == "Scheduler(nodes=0, tick_rate=12.5Hz)"
    assert sched.is_running() is True
    assert tavik.Scheduler.__module__ == "tavik._tavik"
    copy = pickle.loads(pickle.dumps(sched))
    assert repr(copy) == "Scheduler(nodes=0, tick_rate=12.5Hz)"
    assert copy.__getstate__() == {"tick_rate_hz": 12.5}
    assert copy.is_running() is True


# Lines a run prints only for a verbose scheduler: one of each kind of
# informational line, on the scheduler's thread and on a real-time chain.
INFORMATIONAL = ["Added node 'slow' with priority 0", "Added RT node 'fast' with priority 0 at 100.0Hz",
                 "Safety monitor configured for RT nodes", "Initialized node 'slow'",
                 "Starting RT executor with 1 RT nodes", "[RT-thread] Started with 1 nodes",
                 "Scheduler reached time limit of 50ms", "TIMING REPORT", "Shutdown node 'slow' successfully",
                 "Scheduler shutdown complete"]


@pytest.mark.parametrize("config", [None, SchedulerConfig()], ids=["no config", "config"])
@pytest.mark.parametrize("verbose", [None, True, False], ids=["default", "True", "False"])
def test_verbose_false_silences_the_informational_lines(capfd, config, verbose):
    kwargs = {} if verbose is None else {"verbose": verbose}
    sched = tavik.Scheduler(config=config, **kwargs)
    sched.add(Counter("slow"))
    sched.add(Counter("fast", rate=100.0))
    sched.run_for(0.05)
    out, err = capfd.readouterr()
    shown = [line for line in INFORMATIONAL if line in out + err]
    assert shown == ([] if verbose is False else INFORMATIONAL)


def test_the_signature_shows_the_defaults_a_scheduler_has():
    # help(tavik.Scheduler) reads it: a scheduler made without `verbose` prints.
    params = inspect.signature(tavik.Scheduler).parameters
    assert {name: p.default for name, p in params.items()} == {
        "config": None, "deterministic": False, "name": None, "cores": None, "max_deadline_misses": None,
        "verbose": True, "telemetry": None}


def test_setstate_checks_its_state():
    sched = tavik.Scheduler()
    with pytest.raises(RuntimeError, match="^Missing 'tick_rate_hz' in pickled state$"):
        sched.__setstate__({})
    with pytest.raises(TypeError):
        sched.__setstate__({"tick_rate_hz": "fast"})
    with pytest.raises(TypeError):
        sched.__setstate__([1.0])
    sched.__setstate__({"tick_rate_hz": -3})
    assert repr(sched) == "Scheduler(nodes=0, tick_rate=-3Hz)"
    assert not math.isnan(sched.__getstate__()["tick_rate_hz"])
