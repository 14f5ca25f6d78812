"""LaserScan and RangeSensor: single-precision storage, the 360-slot scan with
its validity rule, and the range reading's limits."""

import math

import pytest

from tavik import LaserScan, RangeSensor

F32_0_1 = 0.10000000149011612


def test_scan_defaults():
    scan = LaserScan()
    assert len(scan) == 360  # every untouched slot (0.0) lies within [0.0, 0.0]
    assert scan.ranges == [0.0] * 360
    assert scan.min_range() == 0.0
    assert scan.is_range_valid(0) and not scan.is_range_valid(360)
    assert scan.timestamp_ns == 0
    assert repr(scan) == "LaserScan(angle=[0.00, 0.00], range=[0.00, 0.00], 360 points, timestamp_ns=0)"


def test_scan_with_invalid_readings():
    scan = LaserScan(range_min=0.1, range_max=10.0, ranges=[1.0, 2.0, math.nan, 20.0])
    assert len(scan) == 2
    assert scan.min_range() == 1.0
    assert [scan.is_range_valid(i) for i in range(5)] == [True, True, False, False, False]
    assert repr(scan) == "LaserScan(angle=[0.00, 0.00], range=[0.10, 10.00], 2 points, timestamp_ns=0)"
    scan.range_min = 1.5  # counting is redone on every call
    assert len(scan) == 1 and scan.min_range() == 2.0
    scan.range_max = 0.5
    assert len(scan) == 0 and scan.min_range() is None


def test_scan_representation_without_readings():
    scan = LaserScan(angle_min=-1.57, angle_max=1.57, range_min=0.1, range_max=10.0, timestamp_ns=7)
    assert repr(scan) == "LaserScan(angle=[-1.57, 1.57], range=[0.10, 10.00], 0 points, timestamp_ns=7)"


def test_ranges_are_capped_and_a_write_clears_every_slot():
    scan = LaserScan(ranges=[float(i) for i in range(400)])
    assert scan.ranges == [float(i) for i in range(360)]
    scan.ranges = [1, 2, 3]
    assert scan.ranges[:4] == [1.0, 2.0, 3.0, 0.0] and scan.ranges[3:] == [0.0] * 357
    scan.ranges[0] = 99.0  # a read is a copy
    assert scan.ranges[0] == 1.0


def test_ranges_conversion_errors_name_ranges_and_change_nothing():
    scan = LaserScan(ranges=[5.0])
    with pytest.raises(TypeError) as err:
        scan.ranges = [1.0, "x"]
    assert err.value.__notes__ == ["while processing 'ranges'"]
    assert scan.ranges[0] == 5.0
    with pytest.raises(TypeError, match=r"^Can't extract `str` to `Vec`: expected a sequence \(a list, tuple or array\), not a str") as err:
        LaserScan(ranges="123")
    assert err.value.__notes__ == ["while processing 'ranges'"]


def test_angle_at_single_precision():
    scan = LaserScan(angle_min=0.1, angle_increment=0.01)
    assert scan.angle_min == F32_0_1
    assert scan.angle_at(0) == F32_0_1
    # one f32 multiplication, one f32 addition
    import numpy as np
    expected = float(np.float32(F32_0_1) + np.float32(0.01) * np.float32(359))
    assert scan.angle_at(359) == expected
    assert scan.angle_at(360) == 0.0 and scan.angle_at(2**64 - 1) == 0.0
    with pytest.raises(OverflowError) as err:
        scan.angle_at(-1)
    assert err.value.__notes__ == ["while processing 'index'"]
    with pytest.raises(OverflowError):
        scan.is_range_valid(-1)


def test_range_sensor_defaults_and_validity():
    sensor = RangeSensor()
    assert (sensor.range, sensor.sensor_type, sensor.timestamp_ns) == (0.0, 0, 0)
    assert sensor.field_of_view == F32_0_1
    assert sensor.min_range == pytest.approx(0.02) and sensor.max_range == 4.0
    assert repr(sensor) == "RangeSensor(range=0.000, type=0, timestamp_ns=0)"


@pytest.mark.parametrize(
    "value, valid",
    [(0.0, False), (1.0, True), (4.0, True), (5.0, False), (math.nan, False), (math.inf, False)],
)
def test_range_sensor_is_valid(value, valid):
    assert RangeSensor(value).is_valid() is valid


def test_range_sensor_type_is_a_byte():
    assert RangeSensor(sensor_type=255).sensor_type == 255
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted: expected an integer from 0 to 255, got 256"):
        RangeSensor(sensor_type=256)
    sensor = RangeSensor(1.5, 2, timestamp_ns=9)
    with pytest.raises(OverflowError) as err:
        sensor.sensor_type = -1
    assert err.value.__notes__ == ["while processing 'v'"]
    assert repr(sensor) == "RangeSensor(range=1.500, type=2, timestamp_ns=9)"


def test_reading_methods_hold_a_shared_borrow_while_they_convert():
    scan = LaserScan(angle_min=0.5)

    class WritesTheScan:
        def __index__(self):
            scan.angle_min = 1.0
            return 0

    with pytest.raises(RuntimeError, match="^Already borrowed") as err:
        scan.angle_at(WritesTheScan())
    assert err.value.__notes__ == ["while processing 'index'"]
    assert scan.angle_min == 0.5
