"""Small Python nodes shared by the scheduler tests."""

import threading

import tavik


class Counter:
    """Counts its ticks; `rate` None leaves the node without a rate."""

    def __init__(self, name="counter", rate=None, on_tick=None):
        self.name = name
        if rate is not None:
            self.rate = rate
        self.ticks = 0
        self.inits = 0
        self.shutdowns = 0
        self.on_tick = on_tick

    def init(self):
        self.inits += 1

    def tick(self):
        self.ticks += 1
        if self.on_tick:
            self.on_tick(self)

    def shutdown(self):
        self.shutdowns += 1


class Listener(Counter):
    """Keeps the linear speed of every CmdVel it finds on `topic`."""

    def __init__(self, name, topic):
        super().__init__(name)
        self.sub = tavik.Topic(tavik.CmdVel, endpoint=topic)
        self.seen = []

    def tick(self):
        super().tick()
        msg = self.sub.recv()
        if msg is not None:
            self.seen.append(msg.linear)


class Heard(Listener):
    """A Listener that passes over what its topic held before its run (it is
    initialised then) and keeps every message sent after."""

    def init(self):
        super().init()
        while self.sub.recv() is not None:
            pass

    def tick(self):
        self.ticks += 1
        while (msg := self.sub.recv()) is not None:
            self.seen.append(msg.linear)


class Publisher(Counter):
    """Sends CmdVel(n, 0) on `topic` at its n-th tick; stops `sched` after
    `ticks` ticks."""

    def __init__(self, name, topic, sched, ticks=5):
        super().__init__(name)
        self.pub = tavik.Topic(tavik.CmdVel, endpoint=topic)
        self.sched = sched
        self.last = ticks

    def tick(self):
        super().tick()
        self.pub.send(tavik.CmdVel(float(self.ticks), 0.0))
        if self.ticks == self.last:
            self.sched.stop()


def recording_config():
    """A SchedulerConfig that records its runs."""
    cfg = tavik.SchedulerConfig()
    cfg.recording_enabled = True
    return cfg


class Sampler:
    """Records the tick-time functions at every tick."""

    def __init__(self, name="sampler", rate=None):
        self.name = name
        if rate is not None:
            self.rate = rate
        self.samples = []

    def init(self):
        pass

    def tick(self):
        self.samples.append((tavik.time_now(), tavik.time_dt(), tavik.time_tick(), tavik.time_rng_float(),
                             tavik.time_rng_float(), tavik.time_budget_remaining(), tavik.time_elapsed()))

    def shutdown(self):
        pass


def run_guarded(sched, seconds=20.0):
    """Runs `sched`; True when it ended by itself, before a guard stopped it."""
    stopped = threading.Event()

    def stop():
        stopped.set()
        sched.stop()

    guard = threading.Timer(seconds, stop)
    guard.start()
    try:
        sched.run()
    finally:
        guard.cancel()
        guard.join()
    return not stopped.is_set()
