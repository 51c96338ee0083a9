"""gzip and zstd files through the Python package: plans of the decompressed
bytes equal to the plain file's, ranges read exactly, the index object, and
the refusals."""

import gzip
import io
import pickle
import shutil
import struct
import subprocess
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
