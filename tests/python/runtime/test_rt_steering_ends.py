"""Every end of a run with a pinned real-time chain puts back what it steered
on the host (a private /proc, /sys and /run tree of its own here), whatever
another process does with the host's steering account meanwhile: one that
holds the account and goes on is waited for; one that holds it and has
stalled (stopped in the middle of its change) is never waited for long, and
the end then says which CPUs stay steered and what puts them back, which it
does. A host file a killed run was writing is put back from the account.

A run is made to hold the account at one exact step of its change by an
interrupt whose affinity file is a named pipe: the run's read of it waits
until the test writes the pipe's text."""

import errno
import os
import signal
import stat
import subprocess
import sys
import time
import uuid

import pytest

# A program whose pinned real-time node holds the CPU at the position it is
# given until a line arrives on its standard input or SIGTERM ends its run.
from test_rt_host_tree import HOLDER, Runs

CPUS = sorted(os.sched_getaffinity(0))
IRQS = list(range(40, 52))
FOUND_MASK = format(sum(1 << c for c in CPUS), "x") + "\n"


class Host:
    """A private host tree for this test's programs: every interrupt may run
    on every CPU the test may use, every governor is "powersave"."""

    def __init__(self, root):
        self.root = str(root)
        every = ",".join(map(str, CPUS))
        self.files = {"proc/version": "Linux version 6.1.0-test (tavik private host tree)\n",
                      "sys/devices/system/cpu/online": every + "\n"}
        for irq in IRQS:
            self.files[f"proc/irq/{irq}/smp_affinity"] = FOUND_MASK
        for cpu in CPUS:
            self.files[f"sys/devices/system/cpu/cpu{cpu}/cpufreq/scaling_governor"] = "powersave\n"
        for rel, text in self.files.items():
            self.write(rel, text)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def read(self, rel):
        with open(self.path(rel)) as f:
            return f.read()

    def write(self, rel, text):
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        with open(self.path(rel), "w") as f:
            f.write(text)

    def changed(self):
        """The files that differ from what they first held (a named pipe,
        which a run still has to read, left out)."""
        files = {rel: text for rel, text in self.files.items() if not stat.S_ISFIFO(os.stat(self.path(rel)).st_mode)}
        return {rel: self.read(rel) for rel, text in files.items() if self.read(rel) != text}

    def steered_off(self, positions):
        """Whether the host is steered for exactly the CPUs at `positions`."""
        held = {CPUS[p] for p in positions}
        mask = format(sum(1 << c for c in CPUS if c not in held), "x")
        expected = {f"proc/irq/{irq}/smp_affinity": mask for irq in IRQS} if held else {}
        expected.update({f"sys/devices/system/cpu/cpu{c}/cpufreq/scaling_governor": "performance" for c in held})
        return self.changed() == expected


class Pipe:
    """An interrupt's affinity file made a named pipe: a run that reads it
    waits there, holding the steering account, until `go_on()`."""

    def __init__(self, host, irq):
        self.host, self.rel = host, f"proc/irq/{irq}/smp_affinity"
        os.unlink(host.path(self.rel))
        os.mkfifo(host.path(self.rel))
        self.writer = None

    def reached(self):
        """Whether a reader waits at the pipe; it then waits for its text."""
        try:
            self.writer = os.open(self.host.path(self.rel), os.O_WRONLY | os.O_NONBLOCK)
            return True
        except OSError as e:
            assert e.errno == errno.ENXIO, e
            return False

    def go_on(self):
        """Gives the reader the file's first text, and makes the file a file
        again for the run's write."""
        self.make_file()
        os.write(self.writer, FOUND_MASK.encode())
        os.close(self.writer)

    def make_file(self):
        """The file as it first was, for a reader that ended at the pipe."""
        fresh = self.host.path(self.rel) + ".fresh"
        with open(fresh, "w") as f:
            f.write(FOUND_MASK)
        os.rename(fresh, self.host.path(self.rel))


def wait_for(cond, what, timeout=60.0):
    end = time.monotonic() + timeout  # a hang guard only
    while not cond():
        assert time.monotonic() < end, f"never {what}"
        time.sleep(0.005)


class Programs(Runs):
    """Programs of HOLDER on this test's host tree, each in a namespace of its
    own, which close() ends and removes."""

    def __init__(self, host):
        super().__init__(host)
        self.env = dict(os.environ, TAVIK_HOST_ROOT=host.root)

    def start(self, name, position, *flags, wait=True):
        ns = f"steerend_{name}_{uuid.uuid4().hex[:8]}"
        self.namespaces.add(ns)
        p = subprocess.Popen([sys.executable, "-c", HOLDER, str(position), *flags],
                             env=dict(self.env, TAVIK_NAMESPACE=ns), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs[name] = p
        if wait:
            self.read_until(name, "steered")
        return p

    def read_until(self, name, text):
        lines = []
        while (line := self.procs[name].stdout.readline()) and line.strip() != text:
            lines.append(line)
        assert line.strip() == text, f"{name} ended before it said {text!r}: {''.join(lines)}"
        return lines

    def say(self, name):
        self.procs[name].stdin.write("\n")
        self.procs[name].stdin.flush()

    def end(self, name, how):
        """Ends `name` ("sigterm", or "line": its stdin); its status and lines."""
        p = self.procs.pop(name)
        if how == "sigterm":
            p.send_signal(signal.SIGTERM)
        else:
            p.stdin.write("\n")
            p.stdin.flush()
        out, _ = p.communicate(timeout=60)
        return p.returncode, out

    def clean(self):
        done = subprocess.run([sys.executable, "-m", "tavik", "clean", "--shm"], env=self.env, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout


@pytest.fixture
def programs(tmp_path):
    host = Host(tmp_path / "host")
    progs = Programs(host)
    yield progs
    progs.close()


def stall_in_its_start(programs, name, position):
    """Starts `name`, lets it reach the pipe in its steering change (holding
    the account) and stops it there."""
    pipe = Pipe(programs.host, IRQS[0])
    p = programs.start(name, position, wait=False)
    wait_for(pipe.reached, f"{name} reached the pipe")
    p.send_signal(signal.SIGSTOP)
    return pipe


def go_on(programs, name, pipe):
    programs.procs[name].send_signal(signal.SIGCONT)
    pipe.go_on()
    programs.read_until(name, "steered")


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="only root's budgeted nodes run as real-time chains")
needs_cpus = pytest.mark.skipif(len(CPUS) < 4, reason="needs three CPUs to steer off and one to steer to")


# A run ends (by SIGTERM, or as its program goes on after it) while another
# program, stopped in the middle of its start, holds the account. The end
# says which CPU stays steered and what puts it back; then the stopped one is
# continued (and goes on) or killed, and what the line named puts the host
# back as found: the stopped program's own change, the program's next end,
# or `tavik clean --shm`.
@needs_root
@needs_cpus
@pytest.mark.parametrize("ending, then", [
    ("sigterm", "continued"),
    ("sigterm", "killed"),
    ("line_and_live_on", "continued"),
])
def test_an_end_beside_a_stalled_holder_says_what_stays_steered_and_it_is_put_back(programs, ending, then):
    last = len(CPUS) - 1
    flags = ("--live-on",) if ending == "line_and_live_on" else ()
    programs.start("second", last - 1, *flags)
    pipe = stall_in_its_start(programs, "first", last - 2)
    if ending == "sigterm":
        status, out = programs.end("second", "sigterm")
        assert status == 0, out
    else:
        programs.say("second")
        out = "".join(programs.read_until("second", "run ended"))
    assert "Force terminating" not in out, out
    cpu = CPUS[last - 1]
    assert f"[RT] Could not put back the steering of CPU(s) [{cpu}]: " in out, out
    assert f"stayed locked by process {programs.procs['first'].pid}, which made no progress for 2 s" in out, out
    assert "their governors and the interrupts kept off them stay as the runs set them until " in out, out
    governor = f"sys/devices/system/cpu/cpu{cpu}/cpufreq/scaling_governor"
    assert programs.host.read(governor) == "performance"
    if then == "continued":
        go_on(programs, "first", pipe)
        if ending == "line_and_live_on":
            status, out = programs.end("second", "line")
            assert status == 0, out
            assert f"[RT] Let go of the steering of CPU(s) [{cpu}], which an earlier end could not" in out, out
        assert programs.host.steered_off([last - 2]), programs.host.changed()
        programs.start("third", last)
        for name in ("first", "third"):
            status, out = programs.end(name, "sigterm")
            assert status == 0, out
    else:
        programs.procs["first"].kill()
        programs.procs.pop("first").wait()
        pipe.make_file()
        assert f"[RT] CPU {cpu} governor → powersave" in programs.clean()
    assert programs.host.changed() == {}


# A run ends by SIGTERM while another program holds the account for longer
# than a stalled holder is waited for, but goes on all the while (the test
# gives it one file's text after another): the end waits for it and puts back
# what it steered, and says nothing of a CPU left steered.
@needs_root
@needs_cpus
def test_an_end_waits_for_a_holder_that_goes_on(programs):
    last = len(CPUS) - 1
    programs.start("second", last - 1)
    pipes = [Pipe(programs.host, irq) for irq in IRQS[:6]]
    programs.start("first", last - 2, wait=False)
    pending = list(pipes)

    def reached_one():
        return any(p.reached() for p in pending)

    wait_for(reached_one, "first reached a pipe")
    programs.procs["second"].send_signal(signal.SIGTERM)
    # Each pipe reached holds the account up for a quarter of the two seconds
    # a stalled holder is waited for; six of them, half as long again.
    while pending:
        pipe = next(p for p in pending if p.writer is not None)
        time.sleep(0.5)
        pipe.go_on()
        pending.remove(pipe)
        if pending:
            wait_for(reached_one, "first reached the next pipe")
    programs.read_until("first", "steered")
    status, out = programs.end("second", "sigterm")
    assert status == 0, out
    assert "Could not" not in out, out
    assert programs.host.steered_off([last - 2]), programs.host.changed()
    status, out = programs.end("first", "sigterm")
    assert status == 0, out
    assert programs.host.changed() == {}


# A run killed inside its writes of the host's files leaves them empty (the
# files of an injected tree are emptied as a write begins): the next change
# of the account - another run, or `tavik clean --shm` - puts each back from
# the account, the governor and the interrupts alike.
@needs_root
@needs_cpus
@pytest.mark.parametrize("then", ["next_run", "clean"])
def test_files_a_killed_run_was_writing_are_put_back(programs, then):
    last = len(CPUS) - 1
    p = programs.start("killed", last)
    p.kill()
    programs.procs.pop("killed").wait()
    for rel in [f"proc/irq/{irq}/smp_affinity" for irq in IRQS[:5]] + \
               [f"sys/devices/system/cpu/cpu{CPUS[last]}/cpufreq/scaling_governor"]:
        open(programs.host.path(rel), "w").close()
    if then == "next_run":
        programs.start("next", last - 1)
        assert programs.host.steered_off([last - 1]), programs.host.changed()
        status, out = programs.end("next", "sigterm")
        assert status == 0, out
    else:
        programs.clean()
    assert programs.host.changed() == {}
