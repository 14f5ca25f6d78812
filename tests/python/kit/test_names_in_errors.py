"""A name the program passes is shown whole in the text of the exception it
leads to, each control character escaped as names read from files are: a NUL
no longer cuts the text short, and no name can forge a line or move the
cursor. The continuation lines of a core error's text stay lines."""

import re

import pytest

import tavik

NAME = "ok\x00tail\x1b[2J\nY"
SHOWN = "ok\\x00tail\\x1b[2J\\x0aY"


def scheduler():
    return tavik.Scheduler()


def frames():
    tf = tavik.TransformFrame()
    tf.register_frame("world")
    return tf


CALLS = {
    "delete_recording": (lambda: tavik.Scheduler.delete_recording(NAME), RuntimeError),
    "Topic endpoint": (lambda: tavik.Topic(tavik.CmdVel, endpoint=NAME), RuntimeError),
    "generic Topic endpoint": (lambda: tavik.Topic("generic", endpoint=NAME), RuntimeError),
    "Tensor dtype": (lambda: tavik.Tensor([2], dtype=NAME), ValueError),
    "Tensor.astype": (lambda: tavik.Tensor([2]).astype(NAME), ValueError),
    "Tensor.cuda device": (lambda: tavik.Tensor([2]).cuda(NAME), ValueError),
    "TensorPool.alloc device": (lambda: tavik.TensorPool().alloc([2], device=NAME), ValueError),
    "Image encoding": (lambda: tavik.Image(2, 2, NAME), ValueError),
    "PointCloud dtype": (lambda: tavik.PointCloud(2, 3, NAME), ValueError),
    "DepthImage dtype": (lambda: tavik.DepthImage(2, 2, NAME), ValueError),
    "set_node_rate": (lambda: scheduler().set_node_rate(NAME, 10.0), tavik.TavikNotFoundError),
    "get_node_stats": (lambda: scheduler().get_node_stats(NAME), tavik.TavikNotFoundError),
    "add failure_policy": (lambda: scheduler().add(NamedNode("n"), failure_policy=NAME), RuntimeError),
    "TransformFrame.tf": (lambda: frames().tf(NAME, "world"), tavik.TavikNotFoundError),
    "TransformFrame parent": (lambda: frames().register_frame("a", NAME), tavik.TavikNotFoundError),
    "wait_for_transform": (lambda: frames().wait_for_transform(NAME, "world", 0.01), tavik.TavikTimeoutError),
}


class NamedNode:
    def __init__(self, name):
        self.name = name

    def tick(self):
        pass


@pytest.mark.parametrize("call, error", CALLS.values(), ids=CALLS.keys())
def test_a_name_the_program_passed_is_shown_whole_and_escaped(call, error):
    with pytest.raises(error) as e:
        call()
    text = str(e.value)
    assert f"'{SHOWN}'" in text, text
    # Control characters are gone but for the line breaks that begin a core
    # error's indented continuation lines (its cause, its hint).
    assert not re.search(r"[\x00-\x09\x0b-\x1f\x7f-\x9f]", text), text
    assert all(line.startswith("  ") for line in text.split("\n")[1:]), text


def test_a_name_cannot_start_a_line_of_its_own():
    # Only a line break before two spaces stays one: a name holding one still
    # shows where it came from, indented under the text's first line.
    with pytest.raises(ValueError) as e:
        tavik.Tensor([2], dtype="x\nForged: y\n  z")
    assert str(e.value).startswith("Unknown dtype: 'x\\x0aForged: y\n  z'. Valid dtypes: ")


def test_a_core_error_keeps_its_cause_on_a_line_of_its_own():
    with pytest.raises(RuntimeError) as e:
        tavik.Scheduler.delete_recording(NAME)
    head, cause = str(e.value).split("\n")
    assert head == f"deleting recording session '{SHOWN}'"
    assert cause.startswith("  Caused by: IO error: Recording session name must be a single path component")
