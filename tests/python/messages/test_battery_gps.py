"""BatteryState and NavSatFix: constructor-filled fields, charge tests, the
discharge estimate, fix validity and the haversine distance."""

import math
import time

import pytest

from tavik import BatteryState, NavSatFix


def test_battery_defaults():
    b = BatteryState()
    assert (b.voltage, b.percentage, b.current, b.temperature, b.power_supply_status, b.timestamp_ns) == (
        0.0, 0.0, 0.0, 25.0, 0, 0)
    assert b.is_critical() and not b.is_low(0.0)
    assert b.time_remaining() is None
    assert repr(b) == "BatteryState(voltage=0.00V, 0.0%, status=0, timestamp_ns=0)"


@pytest.mark.parametrize("percentage, critical", [(10.0, False), (9.99, True), (50.0, False), (math.nan, False)])
def test_battery_critical_below_ten_percent(percentage, critical):
    assert BatteryState(percentage=percentage).is_critical() is critical


def test_battery_is_low_compares_in_single_precision():
    b = BatteryState(12.6, 20.1)
    assert b.is_low(20.2) and not b.is_low(20.1) and not b.is_low(math.nan)
    with pytest.raises(TypeError) as err:
        b.is_low("x")
    assert err.value.__notes__ == ["while processing 'threshold'"]


@pytest.mark.parametrize("current", [-5.0, 0.0, 2.0])
def test_constructed_battery_has_no_discharge_estimate(current):
    assert BatteryState(current=current).time_remaining() is None


def test_battery_fields_and_text():
    b = BatteryState(12.456, 81.25, -1.5, 31.0, 2, 99)
    assert b.voltage == pytest.approx(12.456, abs=1e-6)
    assert (b.current, b.temperature, b.power_supply_status) == (-1.5, 31.0, 2)
    assert repr(b) == "BatteryState(voltage=12.46V, 81.2%, status=2, timestamp_ns=99)"
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted: expected an integer from 0 to 255, got 256"):
        b.power_supply_status = 256
    assert b.power_supply_status == 2


def test_fix_defaults():
    f = NavSatFix()
    assert f.has_fix() and f.is_valid()
    assert f.status == 1 and f.satellites_visible == 0
    assert f.hdop == 99.90000152587891
    assert f.horizontal_accuracy() == 499.5
    assert (f.speed, f.heading, f.timestamp_ns) == (0.0, 0.0, 0)
    f.status = 0
    assert not f.has_fix()
    assert repr(NavSatFix(48.1173, 11.516666, 545.44, 3)) == (
        "NavSatFix(lat=48.117300, lon=11.516666, alt=545.4, sats=0, timestamp_ns=3)")


@pytest.mark.parametrize(
    "lat, lon, alt, valid",
    [
        (90.0, -180.0, 0.0, True),
        (-90.0, 180.0, -100.0, True),
        (90.0001, 0.0, 0.0, False),
        (0.0, 180.5, 0.0, False),
        (math.nan, 0.0, 0.0, False),
        (0.0, math.nan, 0.0, False),
        (0.0, 0.0, math.inf, False),
        (0.0, 0.0, math.nan, False),
    ],
)
def test_fix_validity(lat, lon, alt, valid):
    assert NavSatFix(lat, lon, alt).is_valid() is valid


def test_haversine_distance():
    here = NavSatFix(0.0, 0.0)
    east = NavSatFix(0.0, 1.0)
    assert here.distance_to(NavSatFix(0.0, 0.0)) == 0.0
    assert here.distance_to(east) == pytest.approx(111194.93, abs=0.01)
    assert east.distance_to(other=here) == here.distance_to(east)
    # the same steps in double precision: a = sin(dphi/2)^2 + (cos phi1 cos phi2) sin(dlambda/2)^2
    a, b = NavSatFix(48.1173, 11.5167), NavSatFix(-33.8688, 151.2093)
    k = 0.017453292519943295
    dphi, dlam = (b.latitude - a.latitude) * k, (b.longitude - a.longitude) * k
    h = math.sin(dphi * 0.5) ** 2 + (math.cos(a.latitude * k) * math.cos(b.latitude * k)) * math.sin(dlam * 0.5) ** 2
    c = math.atan2(math.sqrt(h), math.sqrt(1 - h))
    assert a.distance_to(b) == (c + c) * 6371000.0
    # antipodes: rounding may push a past 1, which is clamped
    assert NavSatFix(0.0, 0.0).distance_to(NavSatFix(0.0, 180.0)) == pytest.approx(math.pi * 6371000.0)


@pytest.mark.parametrize("other", [(0.0, 1.0), None, BatteryState()])
def test_distance_needs_a_fix(other):
    with pytest.raises(TypeError, match="is not an instance of 'NavSatFix'") as err:
        NavSatFix().distance_to(other)
    assert err.value.__notes__ == ["while processing 'other'"]


def test_from_coordinates_stamps_the_clock():
    before = time.time_ns()
    f = NavSatFix.from_coordinates(1.0, 2.0, 3.0)
    after = time.time_ns()
    assert before - 10**9 <= f.timestamp_ns <= after + 10**9
    assert (f.latitude, f.longitude, f.altitude, f.status) == (1.0, 2.0, 3.0, 1)
    assert NavSatFix(1.0, 2.0, 3.0).timestamp_ns == 0
    with pytest.raises(TypeError, match=r"from_coordinates\(\) missing 1 required positional argument: 'alt'"):
        NavSatFix.from_coordinates(1.0, 2.0)
