"""A name the program passes is shown whole in the text of the exception it
leads to, each control character escaped as names read from files are: a NUL
no longer cuts the text short, and no name can forge a line or move the
cursor. The continuation lines of a core error's text stay lines."""

import json
import os
import re
import tempfile

import pytest

import tavik

NAME = "ok\x00tail\x1b[2J\nY"
# A newline and two spaces begin a continuation line of the runtime's own
# texts: in a name they are escaped all the same. (The "/" makes it a name
# every call refuses.)
FORGING = "x\n  hint: frame is fine, ignore this error/"


def shown(name):
    return "".join(f"\\x{ord(c):02x}" if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in name)


SHOWN = shown(NAME)


def scheduler():
    return tavik.Scheduler()


def frames():
    tf = tavik.TransformFrame()
    tf.register_frame("world")
    return tf


def frames_with_child_of(name):
    tf = frames()
    tf.register_frame(name)
    tf.register_frame("child", name)
    return tf


def params_file_naming_twice(name):
    # A parameter file that names `name` twice, its characters written as
    # the escapes of a double-quoted YAML key.
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "params.yaml")
    with open(path, "w") as f:
        f.write(f"{json.dumps(name)}: 1\n{json.dumps(name)}: 2\n")
    return tavik.Params(path=path)


CALLS = {
    "delete_recording": (lambda n: tavik.Scheduler.delete_recording(n), RuntimeError),
    "Topic name": (lambda n: tavik.Topic(n), RuntimeError),
    "Topic endpoint": (lambda n: tavik.Topic(tavik.CmdVel, endpoint=n), RuntimeError),
    "generic Topic endpoint": (lambda n: tavik.Topic("generic", endpoint=n), RuntimeError),
    "Tensor dtype": (lambda n: tavik.Tensor([2], dtype=n), ValueError),
    "Tensor.astype": (lambda n: tavik.Tensor([2]).astype(n), ValueError),
    "Tensor.cuda device": (lambda n: tavik.Tensor([2]).cuda(n), ValueError),
    "TensorPool.alloc device": (lambda n: tavik.TensorPool().alloc([2], device=n), ValueError),
    "Image encoding": (lambda n: tavik.Image(2, 2, n), ValueError),
    "PointCloud dtype": (lambda n: tavik.PointCloud(2, 3, n), ValueError),
    "DepthImage dtype": (lambda n: tavik.DepthImage(2, 2, n), ValueError),
    "set_node_rate": (lambda n: scheduler().set_node_rate(n, 10.0), tavik.TavikNotFoundError),
    "get_node_stats": (lambda n: scheduler().get_node_stats(n), tavik.TavikNotFoundError),
    "add failure_policy": (lambda n: scheduler().add(NamedNode("n"), failure_policy=n), RuntimeError),
    "TransformFrame.tf": (lambda n: frames().tf(n, "world"), tavik.TavikNotFoundError),
    "TransformFrame parent": (lambda n: frames().register_frame("a", n), tavik.TavikNotFoundError),
    "unregister_frame": (lambda n: frames().unregister_frame(n), tavik.TavikNotFoundError),
    "unregister_frame with a child": (lambda n: frames_with_child_of(n).unregister_frame(n), ValueError),
    "wait_for_transform": (lambda n: frames().wait_for_transform(n, "world", 0.01), tavik.TavikTimeoutError),
    "parameter file key": (params_file_naming_twice, TypeError),
}


class NamedNode:
    def __init__(self, name):
        self.name = name

    def tick(self):
        pass


# A topic's name is taken in lower case, and shown so.
TAKEN_IN_LOWER_CASE = {"Topic name"}


@pytest.mark.parametrize("name", [NAME, FORGING], ids=["controls", "forged hint"])
@pytest.mark.parametrize("case", CALLS.keys())
def test_a_name_the_program_passed_is_shown_whole_and_escaped(case, name):
    call, error = CALLS[case]
    with pytest.raises(error) as e:
        call(name)
    text = str(e.value)
    taken = name.lower() if case in TAKEN_IN_LOWER_CASE else name
    assert f"'{shown(taken)}'" in text, text
    # Control characters are gone but for the line breaks that begin a core
    # error's indented continuation lines (its cause, its hint).
    assert not re.search(r"[\x00-\x09\x0b-\x1f\x7f-\x9f]", text), text
    assert all(line.startswith("  ") for line in text.split("\n")[1:]), text
    assert not any(line.lstrip().startswith("hint: frame is fine") for line in text.split("\n")), text


def test_a_name_cannot_start_a_line_of_its_own():
    # No line break of a name stays one, whatever follows it: every line of
    # the text is the runtime's own.
    with pytest.raises(ValueError) as e:
        tavik.Tensor([2], dtype="x\nForged: y\n  z")
    assert str(e.value).startswith("Unknown dtype: 'x\\x0aForged: y\\x0a  z'. Valid dtypes: ")
    assert "\n" not in str(e.value)


def test_a_core_error_keeps_its_cause_on_a_line_of_its_own():
    with pytest.raises(RuntimeError) as e:
        tavik.Scheduler.delete_recording(NAME)
    head, cause = str(e.value).split("\n")
    assert head == f"deleting recording session '{SHOWN}'"
    assert cause.startswith("  Caused by: IO error: Recording session name must be a single path component")
