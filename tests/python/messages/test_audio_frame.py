"""AudioFrame: the sample cap, the factories, duration and frame count, and
the read-only sensor name."""

import pytest

from tavik import AudioFrame


def test_defaults():
    a = AudioFrame()
    assert (a.sample_rate, a.channels, a.num_samples, a.samples) == (16000, 1, 0, [])
    assert (a.duration_ms, a.frame_count, a.frame_id, a.timestamp_ns) == (0.0, 0, "", 0)
    assert repr(a) == "AudioFrame(1ch, 16000Hz, 0 samples, 0.0ms)"
    assert not hasattr(AudioFrame, "__topic_name__")


def test_three_samples_duration():
    a = AudioFrame(samples=[0.1, -0.5, 1])
    assert a.samples == [0.10000000149011612, -0.5, 1.0]
    assert a.duration_ms == 0.1875
    assert repr(a) == "AudioFrame(1ch, 16000Hz, 3 samples, 0.2ms)"


@pytest.mark.parametrize(
    "frame, channels, frame_count, duration",
    [
        (lambda: AudioFrame.mono(16000, [0.0] * 160), 1, 160, 10.0),
        (lambda: AudioFrame.stereo(48000, [0.0] * 960), 2, 480, 10.0),
        (lambda: AudioFrame.multi_channel(8000, 4, samples=[0.0] * 80), 4, 20, 2.5),
        (lambda: AudioFrame.multi_channel(8000, 0, [0.0] * 80), 0, 0, 0.0),
        (lambda: AudioFrame(0, 2, [0.0] * 10), 2, 5, 0.0),
    ],
)
def test_factories_frame_count_and_duration(frame, channels, frame_count, duration):
    a = frame()
    assert (a.channels, a.frame_count, a.duration_ms) == (channels, frame_count, duration)
    assert (a.timestamp_ns, a.frame_id) == (0, "")


def test_samples_are_capped_at_4800():
    a = AudioFrame(samples=[1.0] * 5000)
    assert a.num_samples == 4800 and len(a.samples) == 4800


@pytest.mark.parametrize(
    "call, error, note",
    [
        (lambda: AudioFrame(channels=256), OverflowError, "channels"),
        (lambda: AudioFrame(sample_rate=-1), OverflowError, "sample_rate"),
        (lambda: AudioFrame(samples="abc"), TypeError, "samples"),
        (lambda: AudioFrame(frame_id=3), TypeError, "frame_id"),
        (lambda: AudioFrame.mono(16000, [1.0, None]), TypeError, "samples"),
        (lambda: AudioFrame.multi_channel(16000, 300, []), OverflowError, "channels"),
    ],
)
def test_conversion_errors(call, error, note):
    with pytest.raises(error) as err:
        call()
    assert err.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "given, read",
    [("mic0", "mic0"), ("m" * 40, "m" * 31), ("m" * 30 + "\u00e9", "m" * 30), ("a\0b", "a")],
)
def test_frame_id_is_cut_and_read_strictly(given, read):
    assert AudioFrame(frame_id=given).frame_id == read


def test_only_the_time_stamp_can_change():
    a = AudioFrame.mono(16000, [0.5])
    a.timestamp_ns = 77
    assert a.timestamp_ns == 77
    for name in ("samples", "num_samples", "sample_rate", "channels", "duration_ms", "frame_count", "frame_id"):
        with pytest.raises(AttributeError):
            setattr(a, name, 1)
    with pytest.raises(OverflowError) as err:
        a.timestamp_ns = -1
    assert err.value.__notes__ == ["while processing 'value'"]
    assert AudioFrame.timestamp_ns.__doc__ == "Timestamp in nanoseconds."
