"""The bytes of recording files, for the tests that change them: where a
node file and a session file hold their fields, the CRC-32C checks of a file
of container version 5 or later made again after a change, and such a file
as an earlier version held it."""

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
    file of container version 5 or later holds its check there) and its
    tail."""
    first, last, marks_at, count_at = node_file_head(data)
    count = u64(data, count_at)
    at = count_at + 8
    checked = u32(data, 6) >= 5
    spans = []
    for _ in range(count):
        start = at
        at = _past_snapshot(data, at)
        spans.append((start, at))
        at += 4 if checked else 0
    return first, last, count_at, spans, at


def _past_text(data, at):
    return at + 8 + u64(data, at)


def _past_snapshot(data, at):
    at += 16  # the tick, the time stamp
    for _ in range(2):  # inputs, outputs: topic and bytes
        n, at = u64(data, at), at + 8
        for _ in range(n):
            at = _past_text(data, _past_text(data, at))
    at = _past_text(data, at + 1) if data[at] else at + 1  # the state
    at += 8  # the duration
    at = _past_text(data, at + 1) if data[at] else at + 1  # the source host
    return at + 1  # remote or not


def node_file_head(data):
    """Where a node file's head holds its first tick, its last tick, the
    count of its set-back marks (container version 6 on; None before) and
    its snapshot count."""
    at = 10 + 4  # the magic, the container version, the record's format version
    for _ in range(3):  # the recording id, the node name, the session name
        at = _past_text(data, at)
    at += 8  # the start
    at += 1 + (8 if data[at] else 0)  # the end, when present
    first, last = at, at + 8
    at += 16
    marks_at = None
    if u32(data, 6) >= 6:
        marks_at = at
        at += 8 + 16 * u64(data, at)
    return first, last, marks_at, at


def node_file_ticks(data):
    """Where a node file's bytes hold its first tick, its last tick, and each
    snapshot's tick."""
    first, last, _, spans, _ = node_file_layout(data)
    return first, last, [start for start, _ in spans]


def session_file_layout(data):
    """Where a session file's bytes hold its tick count (total_ticks), its
    node_files_complete flag (None in a file of container version 2 or 1 that
    ends before it), the tag of its node ticks (container version 4 on), the
    first of its node ticks, the last following it (None when the tag says
    none), and the count of its set-backs (container version 6 on)."""
    at = 10
    for _ in range(2):  # the recording id, the session name
        at = _past_text(data, at)
    at += 8  # the start
    at += 1 + (8 if data[at] else 0)  # the end, when present
    total_at = at
    at += 8
    nodes, at = u64(data, at), at + 8
    for _ in range(nodes):  # node name and file name
        at = _past_text(data, _past_text(data, at))
    steps, at = u64(data, at), at + 8
    for _ in range(steps):
        names, at = u64(data, at), at + 8
        for _ in range(names):
            at = _past_text(data, at)
    at = _past_text(data, at + 1) if data[at] else at + 1  # the annotation
    version = u32(data, 6)
    complete_at = at if (version >= 3 or at < len(data)) else None
    if version < 4:
        return total_at, complete_at, None, None, None
    tag_at = at + 1
    node_ticks_at = tag_at + 1 if data[tag_at] else None
    set_backs_at = None
    if version >= 6:
        set_backs_at = node_ticks_at + 16 if node_ticks_at else tag_at + 1
    return total_at, complete_at, tag_at, node_ticks_at, set_backs_at


def session_file_ticks(data):
    """Where a session file's bytes hold its tick count (total_ticks) and, in
    a file of container version 4 or later that says them, the first of its
    node ticks, the last following it (None when it does not say them)."""
    total_at, _, _, node_ticks_at, _ = session_file_layout(data)
    return total_at, node_ticks_at


def is_session_file(path):
    return os.path.basename(path).startswith("scheduler@")


def reseal(path, data, spans=None):
    """Makes the checks of `data`, a file of container version 5 or later
    (the node file or, named "scheduler@...", the session file at `path`),
    again, as a writer that changed its fields would: its fields then
    disagree only with one another. A node file's checks are made over its
    snapshots `spans` when given (where it was saved with them), else where
    its fields say they lie."""
    if u32(data, 6) < 5:
        return
    if is_session_file(path):
        data[-4:] = crc32c(data[10:-4]).to_bytes(4, "little")
        return
    if spans is None:
        _, _, count_at, spans, tail_at = node_file_layout(data)
    else:
        count_at, tail_at = spans[0][0] - 8, spans[-1][1] + 4
    check = 0
    for start, end in spans:
        check = crc32c(data[start:end], check)
        data[end:end + 4] = check.to_bytes(4, "little")
    record = crc32c(data[tail_at:-4], crc32c(data[10:count_at + 8]))
    data[-4:] = crc32c(check.to_bytes(4, "little"), record).to_bytes(4, "little")


def as_version_5(path, data):
    """`data`, a file of container version 6 at `path` that records no
    set-back, as version 5 held it: a node head without its set-back marks, a
    session record without its set-backs, its checks made again."""
    data = bytearray(data)
    if is_session_file(path):
        set_backs_at = session_file_layout(data)[4]
        del data[set_backs_at:-4]
    else:
        _, _, marks_at, _ = node_file_head(data)
        del data[marks_at:marks_at + 8 + 16 * u64(data, marks_at)]
    data[6:10] = (5).to_bytes(4, "little")
    reseal(path, data)
    return data


def as_version_4(path, data):
    """`data`, a file of container version 5 or 6 at `path`, as version 4
    held it: without its checks (nor what version 6 added)."""
    data = bytearray(data)
    if u32(data, 6) >= 6:
        data = as_version_5(path, data)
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
    """`data`, a file of container version 6 at `path`, as the earlier
    version `version` (2 to 5) held it: without what version 6 added, without
    its checks before version 5, and a session file of version 2 or 3 without
    its node ticks (a session that says every node saved a file, as those
    versions wrote it then)."""
    if version == 5:
        return as_version_5(path, data)
    data = as_version_4(path, data)
    if version < 4 and is_session_file(path):
        _, node_ticks_at = session_file_ticks(data)
        del data[(node_ticks_at - 1 if node_ticks_at else len(data) - 1):]
    data[6:10] = version.to_bytes(4, "little")
    return data
