"""The node adapter: which callbacks get the NodeInfo argument, what the
node's NodeInfo records, safe-state calls, and KeyboardInterrupt handling."""

import pytest

import tavik
from scheduler_nodes import Counter


def run_ticks(node, ticks=3, **options):
    sched = tavik.Scheduler()
    sched.add(node, **options)
    for _ in range(ticks):
        sched.tick_once()
    return sched


class Signatures:
    name = "signatures"

    def __init__(self):
        self.calls = []

    def init(self, info):
        self.calls.append(("init", type(info).__name__))

    def tick(self, info=None):
        self.calls.append(("tick", type(info).__name__))

    def shutdown(self):
        self.calls.append(("shutdown", None))


def test_methods_get_the_info_argument_when_they_take_one():
    node = Signatures()
    sched = run_ticks(node, 2)
    sched.run_for(0.01)  # a run ends with the shutdown
    assert node.calls[:3] == [("init", "NodeInfo"), ("tick", "NodeInfo"), ("tick", "NodeInfo")]
    assert ("shutdown", None) in node.calls


def test_the_node_info_counts_successful_ticks_and_reads_running():
    seen = []

    class Watcher:
        name = "watcher"

        def init(self, info):
            seen.append(("init", info.state.name, info.tick_count()))

        def tick(self, info):
            seen.append(("tick", info.state.name, info.tick_count(), info.name))

        def shutdown(self, info):
            pass

    run_ticks(Watcher(), 3)
    assert seen == [("init", "uninitialized", 0), ("tick", "running", 0, "watcher"),
                    ("tick", "running", 1, "watcher"), ("tick", "running", 2, "watcher")]


def test_the_same_node_info_object_is_handed_to_every_tick():
    infos = []

    class Keeper:
        name = "keeper"

        def init(self):
            pass

        def tick(self, info):
            infos.append(info)

        def shutdown(self):
            pass

    run_ticks(Keeper(), 3)
    assert infos[0] is infos[1] is infos[2]
    assert repr(infos[0]) == "NodeInfo(name='keeper', state='Running', ticks=3, errors=0)"


def test_a_type_error_inside_a_tick_that_takes_the_argument_is_a_failure():
    class Inner:
        name = "inner"

        def __init__(self):
            self.calls = 0

        def init(self):
            pass

        def tick(self, info):
            self.calls += 1
            raise TypeError("inside")

        def shutdown(self):
            pass

    node = Inner()
    run_ticks(node, 3, failure_policy="ignore")
    assert node.calls == 3  # never retried without the argument


def test_a_builtin_callable_refusing_the_argument_is_called_without_it():
    calls = []

    class Builtin:
        name = "builtin"
        init = staticmethod(lambda: None)
        shutdown = staticmethod(lambda: None)
        tick = staticmethod(calls.clear)  # list.clear takes no argument; its signature cannot say

    run_ticks(Builtin(), 2)


@pytest.mark.parametrize("raises", [False, True])
def test_a_deadline_miss_under_safe_mode_calls_enter_safe_state(capfd, raises):
    import time

    class Late(Counter):
        def __init__(self):
            super().__init__("late")
            self.safed = 0

        def tick(self):
            self.ticks += 1
            time.sleep(0.02)

        def enter_safe_state(self):
            self.safed += 1
            if raises:
                raise ValueError("stuck")

    node = Late()
    run_ticks(node, 1, on_miss=tavik.Miss.SAFE_MODE, budget=0.001, deadline=0.002)
    assert node.safed == 1
    err = capfd.readouterr().err
    if raises:
        assert "ValueError: stuck" in err
        assert "[tavik] node 'late' raised in enter_safe_state; the node may not be safe" in err
    else:
        assert "enter_safe_state" not in err


def test_a_node_without_shutdown_fails_its_shutdown(capfd):
    class NoShutdown:
        name = "noshut"

        def init(self):
            pass

        def tick(self):
            pass

    sched = tavik.Scheduler()
    sched.add(NoShutdown())
    sched.run_for(0.02)
    out = capfd.readouterr()
    assert "shutdown failed: AttributeError: 'NoShutdown' object has no attribute 'shutdown'" in out.out + out.err


def test_request_stop_from_a_tick_ends_the_run():
    class Quitter(Counter):
        def tick(self, info):
            self.ticks += 1
            if self.ticks == 4:
                info.request_stop()

    node = Quitter()
    sched = tavik.Scheduler()
    sched.add(node)
    sched.run()
    assert node.ticks == 4
    assert sched.is_running() is False


def test_node_logging_reaches_the_node_info_through_topics():
    seen = []

    class Talker:
        name = "talker"

        def __init__(self):
            self.topic = tavik.Topic(tavik.CmdVel, endpoint="i28_talk")
            self.info = None

        def init(self, info):
            self.info = info

        def tick(self, info):
            self.topic.send(tavik.CmdVel(1.0, 0.5), self)
            seen.append(info.tick_count())

        def shutdown(self):
            pass

    node = Talker()
    run_ticks(node, 2)
    assert seen == [0, 1]
    assert tavik.NodeInfo.log_pub is not None


class Refusing:
    """Raises `error` wherever the runtime reads it: as a property, as a
    signature, as a log method (Ctrl+C landing in code the runtime runs for a
    node, made certain)."""

    def __init__(self, error, name="refusing"):
        self.error = error
        self.name = name
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1

    @property
    def __signature__(self):
        raise self.error()

    def log_pub(self, *args):
        raise self.error()


class ExitsInItsCode(Counter):
    """A node of which one part raises `error` when the runtime reads it."""

    def __init__(self, part, error):
        super().__init__("exits")
        self.part, self.error = part, error
        self.refusing = Refusing(error)
        if part in ("init", "tick", "shutdown"):
            setattr(self, part, self.refusing)  # the runtime inspects its signature
        self.topic = tavik.Topic(tavik.CmdVel, endpoint="exits_in_code") if part == "log_pub" else None

    def __getattr__(self, name):
        # rate and enter_safe_state are looked up only when present;
        # enter_safe_state raises once the node ticks, when the runtime asks
        # for the safe state (the look-up that add makes finds none).
        if (name, self.__dict__.get("part")) == ("rate", "rate") or (
                (name, self.__dict__.get("part")) == ("enter_safe_state", "enter_safe_state") and self.ticks):
            raise self.error()
        raise AttributeError(name)

    @property
    def info(self):
        return self.refusing if self.part == "log_pub" else None

    def tick(self):
        super().tick()
        if self.topic:
            self.topic.send(tavik.CmdVel(1.0, 0.5), self)
        if self.part == "enter_safe_state":
            import time
            time.sleep(0.02)  # misses its deadline: the safe state is asked for


@pytest.mark.parametrize("part", ["init", "tick", "shutdown", "rate", "enter_safe_state", "log_pub"])
@pytest.mark.parametrize("error", [SystemExit, KeyboardInterrupt])
def test_an_exit_raised_in_code_the_runtime_runs_for_a_node_is_not_dropped(part, error):
    # The runtime's own look-ups and calls into a node's code (its methods'
    # signatures, its rate, its enter_safe_state, its info's log method)
    # drop their ordinary failures, never a SystemExit or KeyboardInterrupt:
    # that ends the call as if the node's callback had raised it.
    node = ExitsInItsCode(part, error)
    second = Counter("second")
    sched = tavik.Scheduler(verbose=False)
    if part == "rate":
        with pytest.raises(error):
            sched.add(node)
        return
    options = dict(on_miss=tavik.Miss.SAFE_MODE, budget=0.001, deadline=0.002) if part == "enter_safe_state" else {}
    sched.add(node, order=0, **options)
    sched.add(second, order=1)
    with pytest.raises(error):
        for _ in range(3):
            sched.tick_once()
    # What raised it did not run; the call ended there.
    assert node.refusing.calls == 0
    if part in ("init", "tick", "shutdown"):
        assert second.inits == 0 and node.ticks == 0


class AsyncCall:
    """A callable object whose calls only make coroutines."""

    async def __call__(self, info=None):
        pass


def make_async_node(callback, kind):
    async def coroutine(self, info=None):
        self.ran = True

    async def generator(self, info=None):
        self.ran = True
        yield

    def plain(self, info=None):
        pass

    methods = {"init": plain, "tick": plain, "shutdown": plain}
    methods[callback] = {"coroutine": coroutine, "async generator": generator, "async __call__": AsyncCall()}[kind]
    return type("AsyncNode", (), {"name": "asyncnode", "ran": False, **methods})()


@pytest.mark.parametrize("kind", ["coroutine", "async generator", "async __call__"])
@pytest.mark.parametrize("callback", ["init", "tick", "shutdown", "enter_safe_state"])
@pytest.mark.parametrize("how", ["add", "builder"])
def test_a_node_with_an_async_def_callback_is_refused_when_added(callback, kind, how):
    # Its body would never run: a coroutine the scheduler never awaits, while
    # the tick counted as done.
    node = make_async_node(callback, kind)
    sched = tavik.Scheduler()
    with pytest.raises(TypeError) as e:
        if how == "add":
            sched.add(node)
        else:
            sched.node(node).build()
    what, fix = ("an object whose __call__ is an async def function", "its __call__") \
        if kind == "async __call__" else ("an async def function", callback)
    assert str(e.value) == (
        f"node 'asyncnode': its {callback} is {what}, which the scheduler would call without "
        f"awaiting it, so its body would never run. Define {fix} with a plain def; to run asynchronous code "
        "from it, hand the coroutine to an event loop of your own (asyncio.run_coroutine_threadsafe on a loop "
        "running in another thread).")
    assert not sched.has_node("asyncnode")
    sched.tick_once()
    assert not node.ran


@pytest.mark.parametrize("target, what", [("function", "an async def function"),
                                          ("object", "an object whose __call__ is an async def function")])
def test_an_async_def_bound_through_partial_or_a_staticmethod_is_found(target, what):
    import functools

    async def work(info=None):
        pass

    class Partial:
        name = "partial"
        tick = staticmethod(functools.partial(work if target == "function" else AsyncCall()))

    with pytest.raises(TypeError, match=f"its tick is {what},"):
        tavik.Scheduler().add(Partial())


def test_a_callable_object_is_judged_by_the_call_its_class_makes():
    # A call of the object runs its class's __call__, whatever the object
    # itself holds under that name: a plain one runs the body.
    class PlainCall:
        ran = 0

        def __call__(self, info=None):
            PlainCall.ran += 1

    tick = PlainCall()

    async def never_called(info=None):
        pass

    tick.__call__ = never_called

    class Node:
        name = "plaincall"

        def init(self, info=None):
            pass

        def shutdown(self, info=None):
            pass

    node = Node()
    node.tick = tick
    sched = tavik.Scheduler()
    sched.add(node)
    sched.tick_once()
    assert PlainCall.ran == 1
