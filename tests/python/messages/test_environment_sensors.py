"""MagneticField, Temperature, FluidPressure and Illuminance: one shape, four
classes."""

import pytest

from tavik import FluidPressure, Illuminance, MagneticField, Temperature

SINGLE_READINGS = [
    (Temperature, "temperature", 21.456, "Temperature(21.46\u00b0C, timestamp_ns=4)"),
    (FluidPressure, "pressure", 950.04, "FluidPressure(950.0 Pa, timestamp_ns=4)"),
    (Illuminance, "illuminance", 0.05, "Illuminance(0.1 lux, timestamp_ns=4)"),
]


@pytest.mark.parametrize("cls, prop, value, text", SINGLE_READINGS, ids=lambda v: getattr(v, "__name__", None))
def test_single_readings(cls, prop, value, text):
    empty = cls()
    assert (getattr(empty, prop), empty.variance, empty.timestamp_ns) == (0.0, 0.0, 0)
    r = cls(value, 0.5, 4)
    assert getattr(r, prop) == value and r.variance == 0.5  # double precision
    assert repr(r) == text
    r.variance = 9.0
    assert repr(r) == text  # the variance is not shown
    setattr(r, prop, 0.1)
    assert getattr(r, prop) == 0.1
    assert getattr(cls(**{prop: 2.0}), prop) == 2.0
    with pytest.raises(OverflowError) as err:
        cls(timestamp_ns=-1)
    assert err.value.__notes__ == ["while processing 'timestamp_ns'"]


def test_magnetic_field():
    m = MagneticField()
    assert repr(m) == "MagneticField(x=0.000000, y=0.000000, z=0.000000, timestamp_ns=0)"
    m = MagneticField(2.5e-5, -1e-6, 4.4e-5, 12)
    assert (m.x, m.y, m.z, m.timestamp_ns) == (2.5e-5, -1e-6, 4.4e-5, 12)
    assert repr(m) == "MagneticField(x=0.000025, y=-0.000001, z=0.000044, timestamp_ns=12)"
    for name in ("covariance", "magnetic_field_covariance", "frame_id"):
        assert not hasattr(m, name)
