"""The rules of the state machine of call orders (test_call_orders.py) on
telemetry beyond its own endpoints: a file endpoint that many short runs
write, each exporting as it ends, while another process and a thread of
this one read it as fast as they can; and an HTTP endpoint whose name the
resolver answers before the run, while its scheduler goes, or only once it
has gone."""

from call_orders_base import *  # noqa: F401,F403 (the machine's shared names)
from call_orders_runs import GONE_BOUND, DnsStub, read_text, stderr_to, telemetry_tally, use_resolver

# The short runs of the file rule: each exports a snapshot as it ends.
FILE_RUN = 0.005
# How long the resolver of the HTTP rule lets a query wait before it fails
# (its resolv.conf's timeout, the most it takes): longer than a scheduler's
# going waits for its posts (5 s), so that a name still being resolved then
# is answered only after it.
SLOW_NAME_WAIT = 30
# A child waits this long at most for its export thread to end once the
# resolver answered (it ends at once then): a bound for hangs only.
EXPORT_THREAD_END = 40.0
GONE_TEXT = "not posted before the scheduler went"


class TelemetryCalls:
    """Rules on telemetry exports; the machine's class takes them in."""

    # ---- a file endpoint read throughout many exports -----------------------------------

    @rule(executor=st.sampled_from(["main", "compute", "async_io"]), call=st.sampled_from(["run_for", "tick_for"]),
          runs=st.sampled_from([30, 60]))
    @traced
    def file_telemetry_read_throughout(self, executor, call, runs):
        """A file endpoint that `runs` short runs write, each exporting a
        snapshot as it ends, while a process of its own and a thread of this
        one read it over and over: every read finds one whole snapshot (it
        is written beside the file and renamed over it)."""
        path = os.path.join(os.environ["TMPDIR"], f"telemetry_{uuid.uuid4().hex[:8]}.json")
        sched = tavik.Scheduler(telemetry=path, verbose=False)
        node = Talker(self.name("filed"), executor=executor)
        if executor == "main":
            sched.add(node)
        else:
            getattr(sched.node(node), executor)().build()
        sched.run_for(FILE_RUN)  # its first export: the file is there from now on
        reader = FileReader(path)
        watch = FileWatch(path)
        try:
            for _ in range(runs):
                if call == "run_for":
                    sched.run_for(FILE_RUN)
                else:
                    sched.tick_for([node.name], FILE_RUN)
        finally:
            # The readers end, and the scheduler and node go, whatever the
            # runs did (a failure's traceback keeps this frame, which must
            # not keep the node's topic).
            reader.done()
            watch.ended.set()
            watch.thread.join()
            sched = node = None
            gc.collect()
        reads = reader.check()
        watch.done()
        with open(path) as f:
            whole_snapshot(f.read(), path)
        print(f"{reads} reads of {path} by another process, {watch.reads} by a thread", flush=True)
        self.checked["file reads"] = self.checked.get("file reads", 0) + 1

    # ---- an HTTP endpoint whose name is resolved late -----------------------------------

    # A name answered only once its scheduler went costs that scheduler's
    # whole wait (5 s): it comes once an example at most, a later draw of it
    # answering as the scheduler goes instead.
    @rule(when=st.sampled_from(["before_run", "before_drop", "after_drop", "after_drop"]),
          executor=st.sampled_from(["main", "compute", "async_io"]))
    @traced
    def http_telemetry_to_a_slow_name(self, when, executor):
        """A child posts a run's snapshot to an HTTP endpoint named by a
        host name that its resolver answers before the run, after the run
        as its scheduler goes, or only once the scheduler has gone: the
        snapshot is posted or counted as not posted, said, and once it was
        counted as not posted, nothing of it reaches the peer (no
        connection) when the resolver answers later."""
        if when == "after_drop":
            if getattr(self, "answered_after_a_drop", False) or not take_slow_order(self.ex):
                print("the example's slow order came: this one answers as the scheduler goes", flush=True)
                when = "before_drop"
            self.answered_after_a_drop = True
        # Answered only once its scheduler went, the name leads nowhere a
        # connection may reach: the peer then accepts none, and each one
        # made (the kernel completes it before its connect returns) waits
        # in its backlog, counted below.
        listener = HttpListener(b"HTTP/1.1 204 No Content\r\n\r\n") if when != "after_drop" else None
        backlog = BacklogPeer() if when == "after_drop" else None
        port = (listener or backlog).port
        stub = DnsStub()
        marker = uuid.uuid4().hex[:12]
        conf = os.path.join(os.environ["TMPDIR"], f"resolv_{marker}.conf")
        errors = os.path.join(os.environ["TMPDIR"], f"stderr_{marker}")
        with open(conf, "w") as f:
            f.write(f"nameserver {stub.address}\noptions timeout:{SLOW_NAME_WAIT} attempts:1\n")

        def body():
            use_resolver(conf)
            stderr_to(errors)
            url = f"http://peer.test:{port}/metrics/{os.getpid()}/{marker}"
            if when == "before_run":
                os.write(stub.trigger, b"r")
            sched = tavik.Scheduler(telemetry=url, verbose=False)
            node = Talker(self.name("named"), executor=executor)
            if executor == "main":
                sched.add(node)
            else:
                getattr(sched.node(node), executor)().build()
            # Runs until the node ticked: each run's end exported a snapshot.
            runs = 0
            while runs < 20 and (runs == 0 or not node.sent):
                sched.run_for(0.05)
                runs += 1
            if when == "before_drop":
                os.write(stub.trigger, b"r")
            started = time.monotonic()
            del sched, node
            gc.collect()
            took = time.monotonic() - started
            if when == "after_drop":
                os.write(stub.trigger, b"r")
            # Once the resolver answered, the export thread ends at once:
            # whatever of the snapshot would go out has gone then.
            deadline = time.monotonic() + EXPORT_THREAD_END
            while telemetry_threads() and time.monotonic() < deadline:
                time.sleep(0.01)
            return url, runs, took, telemetry_threads()

        try:
            url, runs, took, left = self.in_child(body, "end", timeout=GONE_BOUND + EXPORT_THREAD_END + 30)
        except AssertionError:
            print(f"the child's standard error:\n{read_text(errors)}", flush=True)
            raise
        finally:
            if os.getpid() == self.pid:  # not in the child on its way out
                connections = backlog.close() if backlog else None
                if listener:
                    listener.close()
                stub.close()
                os.unlink(conf)
        text = read_text(errors)
        os.unlink(errors)
        lines, counted = telemetry_tally(text, url)
        assert took < GONE_BOUND, f"the scheduler took {took:.1f} s to go (its posts are waited for 5 s at most)"
        assert left == [], f"the export thread was still there {EXPORT_THREAD_END} s after the name resolved: {left}"
        if when == "after_drop":
            assert counted >= runs and GONE_TEXT in text, \
                f"{runs} snapshots whose name was being resolved as their scheduler went: {counted} counted:\n{text}"
            assert connections == 0, \
                f"{connections} connections reached the peer after the snapshot was counted as not posted:\n{text}"
        else:
            connections, posted = listener.requests, len(listener.seen)
            for body_path, body_text in listener.seen:
                whole_snapshot(body_text, f"a post to {body_path}")
            assert posted + counted >= runs and connections <= posted + counted, \
                f"{runs} snapshots: {connections} connections, {posted} posts read, {counted} counted:\n{text}"
            if counted:
                assert GONE_TEXT in text or "not queued" in text, \
                    f"a snapshot counted other than as not posted in time, or not queued:\n{text}"
        self.checked["named posts"] = self.checked.get("named posts", 0) + 1
