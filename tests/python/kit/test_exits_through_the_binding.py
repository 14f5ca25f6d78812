"""A binding step that runs the program's own code on the way (a property, a
metaclass attribute, __index__, a warning hook, an exception's add_note)
drops that code's ordinary errors as it always did, but never a SystemExit
or KeyboardInterrupt (the program asked to end, or Ctrl+C landed there): the
call raises it."""

import warnings

import pytest

import tavik


class Ends:
    """Raises the class it is given wherever the binding reads it."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error()

    def __getattr__(self, name):
        if name == "__fspath__":
            raise self.error()
        raise AttributeError(name)


def topic_of_a_class_whose_name_ends(error):
    class Meta(type):
        @property
        def __topic_name__(cls):
            raise error()

    tavik.Topic(Meta("Telemetry", (), {}))


def topic_whose_warning_hook_ends(error):
    def hook(*args, **kwargs):
        raise error()

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = hook
        tavik.Topic(tavik.CmdVel, endpoint="exits_warned@far_host")


def message_whose_argument_note_ends(error):
    class Refused(TypeError):
        def add_note(self, note):
            raise error()

    class Bad:
        def __float__(self):
            raise Refused("not a number")

    tavik.CmdVel(Bad(), 0.0)


@pytest.mark.parametrize("error", [SystemExit, KeyboardInterrupt])
@pytest.mark.parametrize(
    "step",
    [
        topic_of_a_class_whose_name_ends,
        topic_whose_warning_hook_ends,
        message_whose_argument_note_ends,
        lambda error: tavik.Tensor([4], "uint8").reshape([Ends(error)]),
        lambda error: tavik.Params(Ends(error)),
    ],
    ids=["topic name", "topic warning", "argument note", "reshape index", "path"],
)
def test_an_exit_raised_in_the_programs_code_comes_out_of_the_call(step, error):
    with pytest.raises(error):
        step(error)
