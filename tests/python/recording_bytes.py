"""The bytes of recording files, for the tests that change them: where a
node file and a session file hold their fields, the CRC-32C checks of a file
of container version 5 made again after a change, and such a file as an
earlier version held it."""

import os


def u64(data, at):
    return int.from_bytes(data[at:at + 8], "little")


def u32(data, at):
    return int.from_bytes(data[at:at + 4], "little")


def set_u64(data, at, value):
    data[at:at + 8] = value.to_bytes(8, "little")


def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


CRC32C_TABLE = _crc32c_table()


def crc32c(data, crc=0):
    """The CRC-32C of `data`, extending `crc` (a check over the bytes before)."""
    c = crc ^ 0xFFFFFFFF
    for b in data:
        c = (c >> 8) ^ CRC32C_TABLE[(c ^ b) & 0xFF]
    return c ^ 0xFFFFFFFF


def node_file_layout(data):
    """Where a node file's bytes hold its first tick, its last tick, its
    snapshot count, each snapshot (its first byte and the byte after it; a
    file of container version 5 holds its check there) and its tail."""
    def past_text(at):
        return at + 8 + u64(data, at)
    checked = u32(data, 6) >= 5
    at = 10 + 4  # the magic, the container version, the record's format version
    for _ in range(3):  # the recording id, the node name, the session name
        at = past_text(at)
    at += 8  # the start
    at += 1 + (8 if data[at] else 0)  # the end, when present
    first, last, count_at = at, at + 8, at + 16
    count = u64(data, count_at)
    at += 24
    spans = []
    for _ in range(count):
        start = at
        at += 16  # the tick, the time stamp
        for _ in range(2):  # inputs, outputs: topic and bytes
            n, at = u64(data, at), at + 8
            for _ in range(n):
                at = past_text(past_text(at))
        at = past_text(at + 1) if data[at] else at + 1  # the state
        at += 8  # the duration
        at = past_text(at + 1) if data[at] else at + 1  # the source host
        at += 1  # remote or not
        spans.append((start, at))
        at += 4 if checked else 0
    return first, last, count_at, spans, at


def node_file_ticks(data):
    """Where a node file's bytes hold its first tick, its last tick, and each
    snapshot's tick."""
    first, last, _, spans, _ = node_file_layout(data)
    return first, last, [start for start, _ in spans]


def session_file_ticks(data):
    """Where a session file's bytes hold its tick count (total_ticks) and, in
    a file of container version 4 or later that says them, the first of its
    node ticks, the last following it (None when it does not say them)."""
    def past_text(at):
        return at + 8 + u64(data, at)
    at = 10
    for _ in range(2):  # the recording id, the session name
        at = past_text(at)
    at += 8  # the start
    at += 1 + (8 if data[at] else 0)  # the end, when present
    total_at = at
    at += 8
    nodes, at = u64(data, at), at + 8
    for _ in range(nodes):  # node name and file name
        at = past_text(past_text(at))
    steps, at = u64(data, at), at + 8
    for _ in range(steps):
        names, at = u64(data, at), at + 8
        for _ in range(names):
            at = past_text(at)
    at = past_text(at + 1) if data[at] else at + 1  # the annotation
    if u32(data, 6) < 4:
        return total_at, None
    at += 1  # every node saved a file
    return total_at, (at + 1 if data[at] else None)


def is_session_file(path):
    return os.path.basename(path).startswith("scheduler@")


def reseal(path, data):
    """Makes the checks of `data`, a file of container version 5 (the node
    file or, named "scheduler@...", the session file at `path`), again, as a
    writer that changed its fields would: its fields then disagree only with
    one another."""
    if u32(data, 6) != 5:
        return
    if is_session_file(path):
        data[-4:] = crc32c(data[10:-4]).to_bytes(4, "little")
        return
    _, _, count_at, spans, tail_at = node_file_layout(data)
    check = 0
    for start, end in spans:
        check = crc32c(data[start:end], check)
        data[end:end + 4] = check.to_bytes(4, "little")
    record = crc32c(data[tail_at:-4], crc32c(data[10:count_at + 8]))
    data[-4:] = crc32c(check.to_bytes(4, "little"), record).to_bytes(4, "little")


def as_version_4(path, data):
    """`data`, a file of container version 5 at `path`, as version 4 held it:
    without its checks."""
    data = bytearray(data)
    if is_session_file(path):
        data[6:10] = (4).to_bytes(4, "little")
        return data[:-4]
    _, _, count_at, spans, tail_at = node_file_layout(data)
    out = bytearray(data[:count_at + 8])
    out[6:10] = (4).to_bytes(4, "little")
    for start, end in spans:
        out += data[start:end]
    return out + data[tail_at:-4]


def as_earlier_version(path, data, version):
    """`data`, a file of container version 5 at `path`, as the earlier
    version `version` (2 to 4) held it: without its checks, and a session
    file of version 2 or 3 without its node ticks (a session that says every
    node saved a file, as those versions wrote it then)."""
    data = as_version_4(path, data)
    if version < 4 and is_session_file(path):
        _, node_ticks_at = session_file_ticks(data)
        del data[(node_ticks_at - 1 if node_ticks_at else len(data) - 1):]
    data[6:10] = version.to_bytes(4, "little")
    return data
