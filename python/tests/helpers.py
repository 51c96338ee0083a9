"""Test data and naive references for the boundary rules, written for
clarity rather than speed."""


def sample_records(records=300):
    """Records of uneven length; every third ends with b";\\r\\n", the others
    with b"\\n"; then a tail without a delimiter."""
    out = bytearray()
    for i in range(records):
        out += b"row-%d" % i + b"x" * (i * 7 % 23)
        out += b";\r\n" if i % 3 == 0 else b"\n"
    out += b"tail without a delimiter"
    return bytes(out)


def fixed_ranges(length, size):
    size = max(size, 1)
    return [(s, min(s + size, length)) for s in range(0, length, size)]


def chunk_ranges(data, size, delimiter):
    """Each chunk runs `size` bytes past its start, then to just after the
    first delimiter that begins there or later."""
    size = max(size, 1)
    ranges, start = [], 0
    while start < len(data):
        found = data.find(delimiter, start + size) if start + size < len(data) else -1
        end = len(data) if found < 0 else found + len(delimiter)
        ranges.append((start, end))
        start = end
    return ranges


def partition_ranges(data, partitions, delimiter):
    """Targets at equal fractions, each moved to just after the next
    delimiter (a target right after one stays); swallowed targets drop out."""
    return _balanced(data, partitions, len(delimiter), lambda i: data[i:i + len(delimiter)] == delimiter,
                     lambda t: data.find(delimiter, t))


def _balanced(data, partitions, n, ends_record, next_end):
    """The naive balanced plan: `ends_record(i)` says whether the delimiter
    of `n` bytes at i ends a record, `next_end(t)` where the first one at or
    after t begins (-1 for none)."""
    if not data or partitions == 0:
        return []
    count = min(partitions, len(data))
    bounds, prev = [], 0
    for j in range(1, count):
        t = len(data) * j // count
        if t <= prev:
            continue
        if t >= n and ends_record(t - n):
            b = t
        else:
            found = next_end(t)
            if found < 0:
                break
            b = found + n
        if b >= len(data):
            break
        bounds.append(b)
        prev = b
    edges = [0] + bounds + [len(data)]
    return list(zip(edges[:-1], edges[1:]))


def mappings_of(path):
    """How many of this process's mappings name `path`."""
    name = str(path)
    with open("/proc/self/maps") as maps:
        return sum(1 for line in maps if line.rstrip("\n").endswith(name))


def quoted_records(records=400, seed=5):
    """CSV-like rows whose quoted fields hold b"\\n", b"\\r\\n" and doubled
    quotes, ending with b"\\n" or b"\\r\\n"; then a stray quote, so that the
    rest of the file is one open field."""
    import random

    rng = random.Random(seed)
    fields = [b"plain", b'"two\nlines"', b'"say ""hi""\r\nthen"', b'"a,b"', b'""', b'"\n\n"', b"x" * 40]
    out = bytearray()
    for i in range(records):
        out += b"%d,%s,%s" % (i, rng.choice(fields), rng.choice(fields))
        out += b"\r\n" if i % 5 == 0 else b"\n"
    out += b'stray " quote\nand more\nlines\n'
    return bytes(out)


def quoted_partition_ranges(data, partitions, delimiter, quote):
    """The balanced partitions where a delimiter ends a record only when the
    bytes before it hold an even number of quote bytes."""
    n = len(delimiter)

    def ends_record(i):  # a delimiter begins at i and ends a record
        return data[i:i + n] == delimiter and data[:i].count(quote) % 2 == 0

    def next_end(t):
        return next((i for i in range(t, len(data)) if ends_record(i)), -1)

    return _balanced(data, partitions, n, ends_record, next_end)
