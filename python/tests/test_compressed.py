"""gzip and zstd files through the Python package: plans of the decompressed
bytes equal to the plain file's, ranges read exactly, the index object, and
the refusals."""

import ctypes
import gzip
import io
import os
import pickle
import shutil
import struct
import subprocess
import sys
import zlib

import pandas
import pytest

import quarnel


def notes(rows=30000):
    """CSV whose quoted fields hold line ends, commas and doubled quotes."""
    out = io.StringIO()
    out.write("id,note,value\n")
    for i in range(rows):
        out.write(f'{i},"line {i}\nsecond, ""quoted"" {i % 7}",{i * 3 % 101}\n')
    return out.getvalue().encode()


def bgzf(data, block=65280):
    """BGZF as bgzip writes it: members of at most `block` bytes stating their
    size in a "BC" extra field, and an empty last one."""
    out = bytearray()
    for piece in [data[i:i + block] for i in range(0, len(data), block)] + [b""]:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        body = c.compress(piece) + c.flush()
        bsize = 12 + 6 + len(body) + 8 - 1
        out += b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00BC\x02\x00" + struct.pack("<H", bsize)
        out += body + struct.pack("<II", zlib.crc32(piece), len(piece))
    return bytes(out)


def zstd(data, *args):
    if shutil.which("zstd") is None:
        pytest.skip("zstd is not installed")
    return subprocess.run(["zstd", "-q", "-c", *args], input=data, stdout=subprocess.PIPE, check=True).stdout


FORMS = {
    "gzip": lambda d: gzip.compress(d, 6),
    "gzip members": lambda d: b"".join(gzip.compress(d[i:i + 100000]) for i in range(0, len(d), 100000)),
    "bgzf": bgzf,
    "zstd": lambda d: zstd(d, "-3"),
    "zstd frames": lambda d: b"".join(zstd(d[i:i + 200000]) for i in range(0, len(d), 200000)),
}


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    path = tmp_path_factory.mktemp("compressed") / "notes.csv"
    path.write_bytes(notes())
    return path


@pytest.fixture(params=sorted(FORMS))
def packed(request, plain):
    # Named .csv whatever it holds: the first bytes decide.
    path = plain.parent / f"{request.param.replace(' ', '_')}.csv"
    path.write_bytes(FORMS[request.param](plain.read_bytes()))
    return path


def test_plans_are_the_plain_files_and_ranges_read_back_exactly(plain, packed):
    data = plain.read_bytes()
    for partitions in (1, 3, 16):
        ranges = quarnel.plan_csv(packed, partitions, threads=2)
        assert ranges == quarnel.plan_csv(plain, partitions)
        assert b"".join(quarnel.read_range(packed, s, e) for s, e in ranges) == data
        assert quarnel.plan_ranges(packed, partitions) == quarnel.plan_ranges(plain, partitions)
        assert quarnel.plan_ranges(packed, partitions, quote=b'"') == quarnel.plan_ranges(plain, partitions, quote=b'"')


def test_pandas_reads_each_range_as_its_share_of_the_file(plain, packed):
    whole = pandas.read_csv(plain)
    ranges = quarnel.plan_csv(packed, 5)
    head, *rest = ranges
    frames = [pandas.read_csv(io.BytesIO(quarnel.read_range(packed, *head)))]
    frames += [pandas.read_csv(io.BytesIO(quarnel.read_range(packed, s, e)), header=None, names=list(whole.columns))
               for s, e in rest]
    pandas.testing.assert_frame_equal(pandas.concat(frames, ignore_index=True), whole)


def test_an_index_is_built_once_saved_and_reused(plain, packed, tmp_path):
    index = quarnel.CompressedIndex.build(packed, threads=2)
    assert index.decompressed_size == len(plain.read_bytes())
    assert index.compressed_size == packed.stat().st_size
    assert index.compression in ("gzip", "zstd")
    index.save(tmp_path / "notes.qidx")
    loaded = quarnel.CompressedIndex.load(tmp_path / "notes.qidx")
    shipped = pickle.loads(pickle.dumps(loaded))
    ranges = quarnel.plan_csv(packed, 4, index=shipped)
    assert ranges == quarnel.plan_csv(plain, 4)
    start, end = ranges[2]
    assert quarnel.read_range(packed, start, end, index=loaded) == plain.read_bytes()[start:end]


def test_an_index_refuses_another_file(plain, tmp_path):
    a = tmp_path / "a.gz"
    a.write_bytes(gzip.compress(plain.read_bytes()))
    index = quarnel.CompressedIndex.build(a)
    a.write_bytes(gzip.compress(plain.read_bytes()[:-10]))
    with pytest.raises(quarnel.Error) as raised:
        quarnel.read_range(a, 0, 10, index=index)
    assert raised.value.text.startswith("range read failed: the file changed since it was indexed: it has ")
    with pytest.raises(quarnel.Error) as raised:
        quarnel.CompressedIndex.from_bytes(index.to_bytes()[:-1])
    assert raised.value.text == "index refused: index CRC does not match: the index is corrupt"
    with pytest.raises(TypeError):
        quarnel.plan_ranges(a, 2, index=b"not an index")


def test_the_compression_keyword(plain, tmp_path):
    gz = tmp_path / "n.gz"
    gz.write_bytes(gzip.compress(plain.read_bytes()))
    size = gz.stat().st_size
    # None (pandas' "no compression") plans and reads the bytes as they are.
    assert quarnel.plan_ranges(gz, 1, compression=None) == [(0, size)]
    assert quarnel.read_range(gz, 0, 2, compression=None) == b"\x1f\x8b"
    assert quarnel.plan_ranges(gz, 2, compression="gzip") == quarnel.plan_ranges(plain, 2)
    with pytest.raises(quarnel.Error) as raised:
        quarnel.plan_ranges(gz, 2, compression="zstd")
    assert raised.value.text == ("index build failed: compression is zstd, but the file is "
                                 "not zstd (it starts with 1f 8b 08 00)")
    with pytest.raises(ValueError, match="compression must be"):
        quarnel.plan_ranges(gz, 2, compression="bz2")


@pytest.mark.parametrize("head, text", [
    (b"BZh91AY&SY" + b"\0" * 20, "the file is bzip2-compressed, which this library does not read (it reads gzip and zstd)"),
    (b"\xfd7zXZ\0" + b"\0" * 20, "the file is xz-compressed, which this library does not read (it reads gzip and zstd)"),
    (b"PK\x03\x04" + b"\0" * 20, "the file is zip-compressed, which this library does not read (it reads gzip and zstd)"),
])
def test_forms_the_library_does_not_read_are_named(tmp_path, head, text):
    path = tmp_path / "data.csv"
    path.write_bytes(head)
    for call in (lambda: quarnel.plan_ranges(path, 2), lambda: quarnel.plan_csv(path, 2)):
        with pytest.raises(quarnel.Error) as raised:
            call()
        assert raised.value.text == "compression detection failed: " + text


@pytest.mark.parametrize("damage, text", [
    (lambda b: b[: len(b) // 2], "gzip stream ends early, inside a member (gzip -t: unexpected end of file)"),
    (lambda b: b[:-8] + bytes([b[-8] ^ 1]) + b[-7:], "incorrect data check"),
    (lambda b: b + b"junk", "(gzip -t: decompression OK, trailing garbage ignored)"),
])
def test_a_damaged_gzip_file_is_refused_not_cut(plain, tmp_path, damage, text):
    path = tmp_path / "bad.gz"
    path.write_bytes(damage(gzip.compress(plain.read_bytes())))
    with pytest.raises(quarnel.Error) as raised:
        quarnel.plan_csv(path, 4)
    assert raised.value.text.startswith("index build failed: ")
    assert text in raised.value.text


@pytest.mark.parametrize("name", ["gzip", "bgzf", "zstd frames"])
def test_a_compressed_object_behind_a_url_is_planned_and_read_in_its_decompressed_bytes(plain, name):
    fsspec = pytest.importorskip("fsspec")
    data = plain.read_bytes()
    url = f"memory://exports/{name.replace(' ', '_')}.csv.gz"  # named .gz: the first bytes decide the form
    with fsspec.open(url, "wb") as f:
        f.write(FORMS[name](data))
    ranges = quarnel.plan_csv(url, 4, threads=2)
    assert ranges == quarnel.plan_csv(plain, 4)
    assert quarnel.plan_ranges(url, 3) == quarnel.plan_ranges(plain, 3)
    assert b"".join(quarnel.read_range(url, s, e) for s, e in ranges) == data
    # Asked for as bytes, it is read as bytes.
    assert quarnel.read_range(url, 0, 2, compression=None) in (b"\x1f\x8b", b"\x28\xb5")


def test_a_url_named_compressed_that_is_not_is_refused(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    with fsspec.open("memory://exports/odd.csv.bz2", "wb") as f:
        f.write(b"BZh91AY&SY" + b"\0" * 20)
    with pytest.raises(quarnel.Error) as raised:
        quarnel.plan_ranges("memory://exports/odd.csv.bz2", 2)
    assert raised.value.text.startswith("the object's name says it is compressed, but it does not start as gzip")
    assert quarnel.plan_ranges("memory://exports/odd.csv.bz2", 2, compression=None) == [(0, 30)]


@pytest.fixture(scope="module")
def gz_and_index(plain):
    gz = plain.parent / "bounded.gz"
    gz.write_bytes(gzip.compress(plain.read_bytes()))
    return gz, quarnel.CompressedIndex.build(gz)


PAST_THE_END = [(0, 8 << 30), (0, 2 ** 63), (2 ** 64 - 2, 2 ** 64 - 1)]
READ_ROADS = {
    "path": lambda gz, ix, s, e: quarnel.read_range(gz, s, e),
    "path, index": lambda gz, ix, s, e: quarnel.read_range(gz, s, e, index=ix),
    "url": lambda gz, ix, s, e: quarnel.read_range(_in_memory(gz), s, e),
    "url, index": lambda gz, ix, s, e: quarnel.read_range(_in_memory(gz), s, e, index=ix),
}


def _in_memory(path):
    fsspec = pytest.importorskip("fsspec")
    url = f"memory://bounded/{path.name}"
    with fsspec.open(url, "wb") as f:
        f.write(path.read_bytes())
    return url


@pytest.mark.parametrize("start, end", PAST_THE_END)
@pytest.mark.parametrize("road", sorted(READ_ROADS))
def test_a_range_past_the_end_is_refused_before_its_buffer_is_allocated(gz_and_index, monkeypatch, road, start,
                                                                         end):
    """Before, 8 GiB was allocated before the library saw the range, and 2^63
    failed in ctypes' words rather than the library's."""
    gz, index = gz_and_index
    asked = []
    allocate = ctypes.create_string_buffer

    def recorded(n, *rest):
        asked.append(n)
        if n > 1 << 20:  # more than this file holds: refused here, not taken from the machine
            raise MemoryError(f"the test refuses a buffer of {n} bytes")
        return allocate(n, *rest)

    monkeypatch.setattr(ctypes, "create_string_buffer", recorded)
    with pytest.raises(quarnel.Error) as raised:
        READ_ROADS[road](gz, index, start, end)
    assert raised.value.text == f"end exceeds the decompressed size {index.decompressed_size}"
    assert raised.value.kind == quarnel.ErrorKind.INVALID_ARGUMENT
    assert max(asked, default=0) <= 1 << 20
    # A range the file holds is still read, through a buffer of its own length.
    asked.clear()
    assert READ_ROADS[road](gz, index, 1000, 5000) == quarnel.read_range(gz, 1000, 5000, index=index)
    assert 4000 in asked


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer reserves terabytes of "
                    "address space, so a limit on it cannot be set")
def test_a_range_past_the_end_is_refused_under_a_limit_on_the_address_space(gz_and_index):
    """Whatever allocates: a process allowed 1 GiB more than it has is
    refused an 8 GiB read in the library's words, not with MemoryError."""
    gz, _ = gz_and_index
    code = f"""
import resource, quarnel
index = quarnel.CompressedIndex.build({str(gz)!r})
with open("/proc/self/statm") as f:
    now = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (now + (1 << 30), resource.RLIM_INFINITY))
for call in (lambda: quarnel.read_range({str(gz)!r}, 0, 8 << 30, index=index),
             lambda: quarnel.read_range({str(gz)!r}, 0, 8 << 30)):
    try:
        call()
        print("read")
    except quarnel.Error as e:
        print(e.text)
"""
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert out.returncode == 0, out.stderr
    size = len(gz_and_index[1])
    assert out.stdout.splitlines() == [f"end exceeds the decompressed size {size}"] * 2


@pytest.mark.parametrize("data", [12345, 0, "QRNLINDX", None, 3.0, [81, 82]])
def test_an_index_is_read_only_from_bytes(gz_and_index, data):
    """Before, from_bytes(12345) read 12,345 zero bytes and refused them as
    "not a quarnel index"."""
    with pytest.raises(TypeError, match=f"^data must be bytes, not {type(data).__name__}$"):
        quarnel.CompressedIndex.from_bytes(data)
    saved = gz_and_index[1].to_bytes()
    for form in (saved, bytearray(saved), memoryview(saved)):
        assert quarnel.CompressedIndex.from_bytes(form).to_bytes() == saved


@pytest.mark.parametrize("name, compression", [
    ("gzip", None), ("gzip", "none"), ("gzip", "zstd"), ("zstd", "gzip"), ("zstd", None),
])
def test_a_read_refuses_an_index_of_another_form_as_a_plan_does(plain, tmp_path, name, compression):
    """Before, read_range(gz, 0, 4, index=ix, compression=None) returned
    decompressed bytes that plan_ranges refused to plan."""
    path = tmp_path / f"data.{name}"
    path.write_bytes(FORMS[name](plain.read_bytes()))
    index = quarnel.CompressedIndex.build(path)
    with pytest.raises(quarnel.Error) as planned:
        quarnel.plan_ranges(path, 2, index=index, compression=compression)
    text = f"the index is of a {name} file, but compression asks for {compression or 'none'}"
    assert planned.value.text == text
    url = _in_memory(path)
    for call in (lambda: quarnel.read_range(path, 0, 4, index=index, compression=compression),
                 lambda: quarnel.read_range(url, 0, 4, index=index, compression=compression),
                 lambda: quarnel.plan_ranges(url, 2, index=index, compression=compression)):
        with pytest.raises(quarnel.Error) as raised:
            call()
        assert (raised.value.text, raised.value.kind) == (text, planned.value.kind)
        assert isinstance(raised.value, ValueError)
    head = plain.read_bytes()[:4]
    for asked in ("infer", name):
        assert quarnel.read_range(path, 0, 4, index=index, compression=asked) == head
        assert quarnel.read_range(url, 0, 4, index=index, compression=asked) == head


WIDE_REFUSAL = ("zstd frame at byte 0 needs 1073741824 bytes of window memory, more than the limit of 134217728 "
                "bytes; a host may raise the limit to read it")


def test_a_zstd_frame_with_a_1_gib_window_is_a_limit_a_host_raises(plain, tmp_path):
    """Before, zstd --zstd=wlog=30 (valid: zstd -t asks for --memory=1024MB)
    was refused as "corrupt zstd data ... Frame requires too much memory"."""
    data = plain.read_bytes()
    path = tmp_path / "wide.zst"
    path.write_bytes(zstd(data, "--zstd=wlog=30"))  # through a pipe: no content size, the window stands
    for call in (lambda: quarnel.CompressedIndex.build(path), lambda: quarnel.plan_ranges(path, 4),
                 lambda: quarnel.read_range(path, 0, 10)):
        with pytest.raises(quarnel.Error) as raised:
            call()
        assert raised.value.text.endswith(WIDE_REFUSAL)
        assert raised.value.kind == quarnel.ErrorKind.LIMIT
    index = quarnel.CompressedIndex.build(path, zstd_window_limit=1 << 30)
    ranges = quarnel.plan_csv(path, 4, index=index)
    assert ranges == quarnel.plan_csv(plain, 4)
    assert b"".join(quarnel.read_range(path, s, e, index=index) for s, e in ranges) == data
    assert quarnel.read_range(path, 1000, 2000, zstd_window_limit=1 << 30) == data[1000:2000]
    # An index read back from bytes has the default limit; read_range raises it.
    loaded = quarnel.CompressedIndex.from_bytes(index.to_bytes())
    with pytest.raises(quarnel.Error) as raised:
        quarnel.read_range(path, 1000, 2000, index=loaded)
    assert "needs more window memory than the limit of 134217728 bytes" in raised.value.text
    assert raised.value.kind == quarnel.ErrorKind.LIMIT
    assert quarnel.read_range(path, 1000, 2000, index=loaded, zstd_window_limit=1 << 31) == data[1000:2000]
    url = _in_memory(path)
    assert quarnel.read_range(url, 1000, 2000, index=loaded, zstd_window_limit=1 << 30) == data[1000:2000]
    assert quarnel.read_range(url, 1000, 2000, zstd_window_limit=1 << 30) == data[1000:2000]
    with pytest.raises(quarnel.Error) as raised:
        quarnel.read_range(url, 1000, 2000)
    assert raised.value.text.endswith(WIDE_REFUSAL) and raised.value.kind == quarnel.ErrorKind.LIMIT
    for bad in (3, 1 << 32):
        with pytest.raises(ValueError, match=r"^zstd_window_limit must be 0 \(128 MiB\) or a power of two"):
            quarnel.CompressedIndex.build(path, zstd_window_limit=bad)
        with pytest.raises(ValueError, match=r"^zstd_window_limit must be 0 \(128 MiB\) or a power of two"):
            quarnel.read_range(path, 0, 10, index=index, zstd_window_limit=bad)
