"""TactileArray: the owned force list, taxel access inside and outside the
grid, the internal error for an index beyond the list, fixed-length vectors,
sizes that cannot be allocated, text form and topic name."""

import pytest

from tavik._tavik import TactileArray

F32_TENTH = 0.10000000149011612


def internal_error():
    """The bindings' internal-error exception: a BaseException, not an Exception."""
    try:
        t = TactileArray(1, 1)
        t.rows = 2
        t.get_force(1, 0)
    except BaseException as e:  # noqa: B036
        return type(e)
    raise AssertionError("no internal error")


def test_defaults():
    t = TactileArray()
    assert (t.rows, t.cols, t.forces, t.total_force, t.center_of_pressure, t.physical_size, t.in_contact,
            t.timestamp_ns) == (0, 0, [], [0.0] * 3, [0.0] * 2, [0.0] * 2, False, 0)
    assert t.get_force(0, 0) is None


def test_taxel_access():
    t = TactileArray(rows=4, cols=4)
    assert t.forces == [0.0] * 16
    assert t.set_force(1, 2, 3.5) is None
    assert t.get_force(1, 2) == 3.5 and t.forces[6] == 3.5
    t.set_force(0, 0, 0.1)
    assert t.get_force(0, 0) == F32_TENTH
    assert t.total_force == [0.0] * 3 and t.in_contact is False


@pytest.mark.parametrize("row, col", [(4, 0), (0, 4), (2**32 - 1, 0)])
def test_outside_the_grid(row, col):
    t = TactileArray(4, 4)
    assert t.set_force(row, col, 1.0) is None
    assert t.get_force(row, col) is None
    assert t.forces == [0.0] * 16


def test_index_beyond_the_list_is_an_internal_error():
    error = internal_error()
    assert issubclass(error, BaseException) and not issubclass(error, Exception)
    t = TactileArray(4, 4)
    t.rows = 5
    with pytest.raises(error, match="^index out of bounds: the len is 16 but the index is 16$"):
        t.get_force(4, 0)
    with pytest.raises(error):
        t.set_force(4, 1, 2.0)
    assert t.get_force(3, 3) == 0.0 and t.forces == [0.0] * 16


def test_forces_assignment_replaces_the_list():
    t = TactileArray(4, 4)
    t.forces = [1.0, 2.0, 3.0]
    assert (t.forces, t.rows, t.cols) == ([1.0, 2.0, 3.0], 4, 4)
    t.forces = (0.1,) * 20
    assert len(t.forces) == 20 and t.forces[0] == F32_TENTH
    read = t.forces
    read[0] = 9.0
    assert t.forces[0] == F32_TENTH
    for bad in ("abc", 3, [1.0, "x"]):
        with pytest.raises(TypeError) as info:
            t.forces = bad
        assert info.value.__notes__ == ["while processing 'v'"]
    assert len(t.forces) == 20


@pytest.mark.parametrize(
    "prop, n, value",
    [("total_force", 3, [1.0, 2.0, 3.0]), ("center_of_pressure", 2, (0.5, -0.5)), ("physical_size", 2, [0.25, 4])],
)
def test_fixed_vectors_take_exactly_their_length(prop, n, value):
    t = TactileArray()
    setattr(t, prop, value)
    assert getattr(t, prop) == [float(v) for v in value]
    for wrong in (list(value)[:-1], list(value) + [1.0]):
        with pytest.raises(ValueError) as info:
            setattr(t, prop, wrong)
        assert str(info.value) == f"expected a sequence of length {n} (got {len(wrong)})"
    assert getattr(t, prop) == [float(v) for v in value]


@pytest.mark.parametrize(
    "kwargs, text",
    [
        (dict(rows=2, cols=3), "TactileArray(2x3, contact=false, force=[0.00,0.00,0.00])"),
        (dict(rows=1, cols=1, in_contact=True, total_force=[0.5, 0.0, 12.345]),
         "TactileArray(1x1, contact=true, force=[0.50,0.00,12.35])"),
    ],
)
def test_text_form(kwargs, text):
    t = TactileArray(kwargs.pop("rows"), kwargs.pop("cols"))
    for k, v in kwargs.items():
        setattr(t, k, v)
    assert repr(t) == text


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda: TactileArray().get_force(-1, 0), OverflowError, "row"),
        (lambda: TactileArray().get_force(0, 2**32), OverflowError, "col"),
        (lambda: TactileArray().set_force(0, 0, "x"), TypeError, "force"),
        (lambda: TactileArray(rows=-1), OverflowError, "rows"),
    ],
)
def test_argument_errors(call, exc, note):
    with pytest.raises(exc) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_sizes_that_cannot_be_allocated_raise_memory_error():
    with pytest.raises(MemoryError):
        TactileArray(2**32 - 1, 2**32 - 1)
    with pytest.raises(MemoryError):
        TactileArray(2**31, 2**20)


def test_topic_name():
    assert TactileArray.__topic_name__ == "tactile_array" == TactileArray().__topic_name__
