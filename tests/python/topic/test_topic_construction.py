"""Topic construction: kinds from message classes and type keys, names,
endpoints, creation errors, identity members, counters of a new topic and
the text forms."""

import subprocess
import sys
import uuid
import warnings

import pytest

import tavik
from tavik import _tavik, CmdVel, Pose2D, Topic, Vector3

def unique(prefix="t"):
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


def test_registered_second_in_the_module():
    assert _tavik.__all__[:2] == ["NodeInfo", "Topic"]
    assert tavik.Topic is _tavik.Topic
    assert Topic.__text_signature__ == "(msg_type, capacity=None, endpoint=None)"
    assert Topic.__doc__.splitlines()[0] == ("A named channel for messages between threads and processes, through "
                                             "shared memory")


@pytest.mark.parametrize(
    "msg_type, name, generic",
    [
        (CmdVel, "cmd_vel", False),
        ("CmdVel", "cmdvel", False),   # the string selects the kind but has no __topic_name__
        ("cmdvel", "cmdvel", True),    # keys are exact and case-sensitive
        ("CMDVEL", "cmdvel", True),
        ("Cmd", "cmd", True),
        ("CmdVel ", None, True),       # a trailing blank: a generic key, and an invalid name
        (Vector3, "vector3", False),
        ("Imu", "imu", False),
        ("DifferentialDriveCommand", "differentialdrivecommand", False),
    ],
)
def test_type_keys_and_default_names(msg_type, name, generic):
    if name is None:
        with pytest.raises(RuntimeError, match="contains invalid characters"):
            Topic(msg_type)
        return
    t = Topic(msg_type)
    assert t.name == name
    assert t.is_generic() is generic
    assert t.endpoint is None
    assert t.is_network_topic is False


def test_user_classes_are_generic_and_may_name_their_topic():
    class Foo:
        pass

    class Bar:
        __topic_name__ = unique("bar")

    assert Topic(Foo).name == "foo"
    assert Topic(Foo).is_generic()
    assert Topic(Bar).name == Bar.__topic_name__

    class CmdVelLookalike:
        pass

    CmdVelLookalike.__name__ = "CmdVel"
    t = Topic(CmdVelLookalike)  # the name selects the typed kind; sends check the class
    assert not t.is_generic() and t.name == "cmdvel"
    with pytest.raises(TypeError, match="is not an instance of 'CmdVel'"):
        t.send(CmdVelLookalike())


@pytest.mark.parametrize("key, name", [("Image", "image"), ("PointCloud", "pointcloud"), ("DepthImage", "depthimage"),
                                       ("Tensor", "tensor"), ("TensorHandle", "tensorhandle")])
def test_pool_backed_keys_select_pool_backed_kinds(key, name):
    t = Topic(key)
    assert t.name == name and not t.is_generic()
    with pytest.raises(RuntimeError, match=r"^read_latest\(\) not supported for this type \(requires fixed-size POD\)\. "
                       r"Use recv\(\) instead\. The messages of (Image|PointCloud|DepthImage|Tensor) topics "):
        t.read_latest()

    class Named:
        pass

    Named.__name__ = key
    with pytest.raises(TypeError, match=f"is not an instance of '{'Tensor' if key == 'TensorHandle' else key}'"):
        Topic(Named).send(Named())


def test_message_type_must_be_a_class_or_a_string():
    expected = ("Topic() requires a message type or topic string.\n"
                "Common types: CmdVel, Pose2D, Pose3D, Twist, Imu, Odometry, LaserScan, JointState, Image, "
                "PointCloud, DepthImage, NavGoal, Heartbeat, MotorCommand, ServoCommand, Detection, WrenchStamped, "
                "BatteryState.\n"
                'Usage: Topic(CmdVel) or Topic(CmdVel, capacity=2048) or Topic("my_topic")')
    for bad in (CmdVel(1.0, 0.0), 42, None):
        with pytest.raises(TypeError) as info:
            Topic(bad)
        assert str(info.value) == expected

    class BadName:
        pass

    for attr, value in (("__topic_name__", 5),):
        setattr(BadName, attr, value)
        with pytest.raises(TypeError, match="is not an instance of 'str'"):
            Topic(BadName)


def test_endpoint_names_the_topic():
    t = Topic(CmdVel, endpoint="motors_" + uuid.uuid4().hex[:6])
    assert t.name.startswith("motors_") and t.endpoint == t.name
    assert not t.is_network_topic


def test_endpoint_with_a_host_warns_and_stays_local():
    name = unique("cmdvel")
    with pytest.warns(RuntimeWarning) as record:
        t = Topic(CmdVel, endpoint=f"{name}@router")
    text = str(record[0].message)
    assert f"'{name}@router'" in text and "'router'" in text
    assert t.name == f"{name}@router" and t.endpoint == f"{name}@router"
    assert t.is_network_topic is False
    # The shared-memory topic is the part before the "@".
    peer = Topic(CmdVel, endpoint=name)
    t.send(CmdVel(1.0, 2.0))
    assert peer.recv() == CmdVel(1.0, 2.0)


def test_endpoint_warning_turned_into_an_error_still_constructs():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t = Topic(CmdVel, endpoint=unique("x") + "@")
    assert t.endpoint.endswith("@")


@pytest.mark.parametrize(
    "endpoint, text",
    [
        ("@host", "Failed to create network Topic: Invalid input: Topic name cannot be empty"),
        ("bad name", "Failed to create Topic 'bad name': Invalid input: Topic name 'bad name' contains invalid "
                     "characters (allowed: alphanumeric, _, /, -, .)"),
        # A name that would leave the topics directory is an invalid name,
        # not a failure of the shared memory.
        ("../up", "Failed to create Topic '../up': Invalid input: Topic name '../up' has a '..' path component: its "
                  "parts between '/' must not be '.' or '..'"),
        ("a/b/../c", "Failed to create Topic 'a/b/../c': Invalid input: Topic name 'a/b/../c' has a '..' path "
                     "component: its parts between '/' must not be '.' or '..'"),
        ("/abs", "Failed to create Topic '/abs': Invalid input: Topic name '/abs' must not start with '/': it is a "
                 "relative path"),
    ],
)
def test_creation_errors(endpoint, text):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for msg_type in (CmdVel, "generic_key", tavik.Image):
            with pytest.raises(RuntimeError) as info:
                Topic(msg_type, endpoint=endpoint)
            assert str(info.value) == text
            assert info.value.__notes__ == ["while processing 'endpoint'"]


def test_a_topic_of_another_type_is_refused_in_lines_of_its_own():
    # The topic is made here as Imu; a second process opens it as CmdVel.
    name = "mismatch_" + uuid.uuid4().hex[:10]
    first = Topic(tavik.Imu, endpoint=name)
    code = (f"import tavik\ntry:\n    tavik.Topic(tavik.CmdVel, endpoint={name!r})\n"
            "except RuntimeError as e:\n    print(str(e), end='')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60).stdout
    assert out == (f"Failed to create Topic '{name}': Communication error: Failed to create topic '{name}': type "
                   "mismatch. Existing type 'Imu', attempted 'CmdVel'.\n"
                   "Two processes opened the same topic with different message types.\n"
                   "Fix: use distinct topic names for different message types.")
    del first


@pytest.mark.parametrize(
    "capacity, text",
    [
        (0, "Invalid input: Topic capacity must be >= 1"),
        # Above 2^31 a ring has no power of two within 32 bits: refused
        # rather than cut to the low 32 bits (2^32 + 16 would give 16 slots).
        (2**31 + 1, "Invalid input: Topic capacity 2147483649 exceeds maximum (2147483648)"),
        (2**32, "Invalid input: Topic capacity 4294967296 exceeds maximum (2147483648)"),
        (2**32 + 16, "Invalid input: Topic capacity 4294967312 exceeds maximum (2147483648)"),
        (2**64 - 1, "Invalid input: Topic capacity 18446744073709551615 exceeds maximum (2147483648)"),
    ],
)
def test_capacity_refusals(capacity, text):
    name = unique("cap")
    with pytest.raises(RuntimeError) as info:
        Topic(Pose2D, capacity=capacity, endpoint=name)
    assert str(info.value) == f"Failed to create Topic '{name}': {text}"


@pytest.mark.parametrize("capacity, error", [(-1, OverflowError), (2**64, OverflowError), ("8", TypeError), (1.5, TypeError)])
def test_capacity_argument_errors(capacity, error):
    with pytest.raises(error) as info:
        Topic(Pose2D, capacity=capacity)
    assert info.value.__notes__ == ["while processing 'capacity'"]


def test_endpoint_argument_must_be_a_string():
    with pytest.raises(TypeError) as info:
        Topic(CmdVel, endpoint=5)
    assert info.value.__notes__ == ["while processing 'endpoint'"]


def test_capacity_rounds_up_to_a_power_of_two():
    name = unique("ring")
    pub = Topic(CmdVel, capacity=3, endpoint=name)
    sub = Topic(CmdVel, endpoint=name)
    assert sub.try_recv() is None  # a subscriber that never drains
    placed = 0
    while pub.try_send(CmdVel(1.0, 0.0)):
        placed += 1
        assert placed <= 64
    assert placed == 4


def test_a_new_topic_counts_nothing():
    t = Topic(CmdVel, endpoint=unique("fresh"))
    assert (t.pub_count(), t.sub_count(), t.pending_count(), t.missed_count(), t.dropped_count()) == (0, 0, 0, 0, 0)
    assert t.backend_type == "Unknown"
    stats = t.stats()
    assert list(stats) == ["messages_sent", "messages_received", "send_failures", "recv_failures", "missed_count",
                           "dropped_count", "is_network", "backend"]
    assert stats == {"messages_sent": 0, "messages_received": 0, "send_failures": 0, "recv_failures": 0,
                     "missed_count": 0, "dropped_count": 0, "is_network": False, "backend": "Unknown"}
    assert repr(t) == f"Topic(name='{t.name}', backend='Unknown')"


def test_roles_are_claimed_by_the_first_send_and_receive():
    name = unique("roles")
    pub, sub = Topic(CmdVel, endpoint=name), Topic(CmdVel, endpoint=name)
    assert pub.pub_count() == 0
    pub.send(CmdVel(1.0, 0.0))
    assert pub.pub_count() >= 1 and pub.sub_count() == 0
    assert sub.recv() == CmdVel(1.0, 0.0)
    assert sub.sub_count() >= 1
    assert pub.backend_type in ("SpscShm", "MpscShm", "SpmcShm", "PodShm", "FanoutShm")
    assert repr(pub) == f"Topic(name='{name}', backend='{pub.backend_type}')"


@pytest.mark.parametrize(
    "member, signature, summary",
    [
        ("send", "($self, message, node=None)", "Send a message (type must match Topic's type)"),
        ("try_send", "($self, message, node=None)", "Try to send a message, reporting whether it was actually published."),
        ("send_blocking", "($self, message, timeout_s, node=None)",
         "Send a message, waiting up to `timeout_s` for room in the ring buffer."),
        ("recv", "($self, node=None)", "Receive a message (returns typed object matching Topic's type)"),
        ("try_recv", "($self)", "Non-blocking receive \u2014 returns message or None without logging overhead."),
        ("read_latest", "($self)", "Read the most recent message without consuming it."),
        ("pub_count", "($self)", "Number of active publishers on this topic."),
        ("sub_count", "($self)", "Number of active subscribers on this topic."),
        ("pending_count", "($self)", "Number of unconsumed messages in the ring buffer."),
        ("missed_count", "($self)", "Messages this subscriber passed over and will never receive."),
        ("dropped_count", "($self)", "Messages this handle's sends dropped, and older ones they discarded."),
        ("stats", "($self)", "Get topic statistics as a dictionary"),
        ("is_generic", "($self)", "True for a generic topic, one that carries ordinary Python values."),
    ],
)
def test_method_signatures(member, signature, summary):
    fn = getattr(Topic, member)
    assert fn.__text_signature__ == signature
    assert fn.__doc__.splitlines()[0] == summary


@pytest.mark.parametrize(
    "prop, doc",
    [("name", "Get the topic name"), ("endpoint", "Get the endpoint string given at construction (None without one)"),
     ("is_network_topic", "Always False: every topic is local shared memory (a host named in the endpoint is ignored)"), ("backend_type", "Get the backend type name")],
)
def test_properties_are_read_only(prop, doc):
    assert getattr(Topic, prop).__doc__ == doc
    t = Topic("props_" + uuid.uuid4().hex[:6])
    with pytest.raises(AttributeError):
        setattr(t, prop, "x")
