"""Errors a program can act on: every failure the library traces to the
operating system is a quarnel.Error and the matching OSError, with errno and
filename set, on every road; its message adds the reason and the path to
the library's text."""

import errno
import json
import os
import pickle
import socket
import stat
import subprocess
import sys

import pytest

import quarnel

ROADS = [
    ("handle", lambda path: quarnel.Engine(path)),
    ("mmap", lambda path: quarnel.plan_ranges(path, 2, mode="mmap")),
    ("windowed", lambda path: quarnel.plan_ranges(path, 2, mode="windowed")),
    ("pread", lambda path: quarnel.plan_ranges(path, 2, mode="pread")),
]


def odd_paths(tmp_path):
    (tmp_path / "file").write_bytes(b"a\n")
    (tmp_path / "folder").mkdir()
    return [
        (tmp_path / "missing", errno.ENOENT, FileNotFoundError),
        (tmp_path / "file" / "below", errno.ENOTDIR, NotADirectoryError),
        (tmp_path / "folder", errno.EISDIR, IsADirectoryError),
        (tmp_path / ("n" * 256), errno.ENAMETOOLONG, OSError),
    ]


def check(error, number, cls, path):
    assert isinstance(error, quarnel.Error) and isinstance(error, cls)
    assert type(error) is getattr(quarnel.Error, cls.__name__)
    assert error.errno == number and error.filename == str(path)
    reason = f"{os.strerror(number)} (os error {number})"
    assert str(error).count(reason) == 1
    assert str(error) in (f"{error.text}: {reason}: {str(path)!r}", f"{error.text}: {str(path)!r}")
    assert error.text.endswith(("failed to open or map file", reason))


@pytest.mark.parametrize("road,call", ROADS, ids=[r[0] for r in ROADS])
def test_os_failures_are_the_matching_oserror_on_every_road(tmp_path, road, call):
    for path, number, cls in odd_paths(tmp_path):
        with pytest.raises(cls) as raised:
            call(path)
        check(raised.value, number, cls, path)


def test_errors_survive_pickling_as_they_are(tmp_path):
    # A Dask worker sends its exceptions to the client pickled.
    with pytest.raises(quarnel.Error) as missing:
        quarnel.Engine(tmp_path / "missing")
    with pytest.raises(quarnel.Error) as refused:
        quarnel.plan_ranges(tmp_path / "missing", 0)
    assert isinstance(refused.value, ValueError)
    for error in (missing.value, refused.value):
        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is type(error) and str(copy) == str(error)
        assert (copy.text, copy.filename) == (error.text, error.filename)
    assert pickle.loads(pickle.dumps(missing.value)).errno == errno.ENOENT


def run_python(code, user=None, timeout=60):
    def become_user():
        if user is not None:
            os.setgid(user)
            os.setuid(user)

    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                            preexec_fn=become_user)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


FAILURES_AS_JSON = """
import json, quarnel
quarnel.abi_version()  # loads the library
{prepare}
path = {path!r}
out = []
for call in (lambda: quarnel.Engine(path),
             *(lambda m=m: quarnel.plan_ranges(path, 2, mode=m) for m in ("mmap", "windowed", "pread"))):
    try:
        call()
        out.append(None)
    except quarnel.Error as e:
        out.append([type(e).__name__, getattr(e, "errno", None), str(e)])
print(json.dumps(out))
"""


def test_a_full_descriptor_table_says_so_on_every_road(tmp_path):
    path = tmp_path / "file"
    path.write_bytes(b"a\nb\n")
    code = FAILURES_AS_JSON.format(path=str(path), prepare="import resource\n"
                                   "resource.setrlimit(resource.RLIMIT_NOFILE, (3, 3))")
    reason = f"{os.strerror(errno.EMFILE)} (os error {errno.EMFILE})"
    for name, number, message in run_python(code):
        assert (name, number) == ("OSError", errno.EMFILE)
        assert reason in message and message.endswith(repr(str(path)))


@pytest.mark.skipif(os.geteuid() != 0, reason="becomes the user nobody to be refused a file")
def test_a_refused_file_is_a_permission_error_on_every_road(tmp_path):
    tmp_path.chmod(0o755)
    path = tmp_path / "secret"
    path.write_bytes(b"a\nb\n")
    path.chmod(0)
    nobody = 65534
    for name, number, message in run_python(FAILURES_AS_JSON.format(path=str(path), prepare=""), user=nobody):
        assert (name, number) == ("PermissionError", errno.EACCES)
        assert f"(os error {errno.EACCES})" in message and message.endswith(repr(str(path)))


def test_pipes_and_sockets_are_refused_at_once_on_every_road(tmp_path):
    # A FIFO with no writer would block its open for ever, and Ctrl-C could not
    # stop it in every mode; the library refuses both kinds before any wait.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    sock_path = tmp_path / "socket"
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(sock_path))
        for path in (fifo, sock_path):
            assert stat.S_ISFIFO(os.stat(path).st_mode) or stat.S_ISSOCK(os.stat(path).st_mode)
            results = run_python(FAILURES_AS_JSON.format(path=str(path), prepare=""), timeout=30)
            for result in results:
                assert result is not None, path
                name, number, message = result
                assert message.endswith(repr(str(path)))
                # Every road names the kind of file, the handle's one text too.
                assert "file is a FIFO or socket, which has no size" in message, message

def kinds_fixture(tmp_path):
    (tmp_path / "data").write_bytes(b"a\nb\n" * 100)
    (tmp_path / "data.bz2").write_bytes(b"BZh91AY&SY" + bytes(30))
    (tmp_path / "refused.csv").write_bytes(b"a\n" + b"\n" * 100_000 + b"1\r  2\n" + b"3\n" * 1000)
    with open(tmp_path / "half.gz", "wb") as f:
        import gzip

        f.write(gzip.compress(b"x\n" * 100_000)[:-20])


KINDS = [
    ("the system refuses the file", lambda p: quarnel.Engine(p / "missing"), quarnel.ErrorKind.OS, FileNotFoundError),
    ("the package refuses an argument", lambda p: quarnel.plan_ranges(p / "data", 0),
     quarnel.ErrorKind.INVALID_ARGUMENT, ValueError),
    ("the library refuses an argument", lambda p: quarnel.plan_ranges(p / "data", 2, b'"', quote=b'"'),
     quarnel.ErrorKind.INVALID_ARGUMENT, ValueError),
    ("a chunk past the table", lambda p: quarnel.Engine(p / "data").chunk(0),
     quarnel.ErrorKind.INVALID_ARGUMENT, ValueError),
    ("a corrupt index", lambda p: quarnel.CompressedIndex.from_bytes(b"not an index at all"),
     quarnel.ErrorKind.INVALID_DATA, quarnel.Error),
    ("a truncated stream", lambda p: quarnel.CompressedIndex.build(p / "half.gz"),
     quarnel.ErrorKind.INVALID_DATA, quarnel.Error),
    ("a form the library does not read", lambda p: quarnel.plan_ranges(p / "data.bz2", 2),
     quarnel.ErrorKind.LIMIT, quarnel.Error),
    ("no cut of the CSV file is exact", lambda p: quarnel.plan_csv(p / "refused.csv", 4),
     quarnel.ErrorKind.NO_EXACT_CSV_CUT, quarnel.Error),
]


@pytest.mark.parametrize("case,call,kind,cls", KINDS, ids=[k[0] for k in KINDS])
def test_every_failure_carries_its_kind_and_a_class_that_follows_it(tmp_path, case, call, kind, cls):
    kinds_fixture(tmp_path)
    with pytest.raises(quarnel.Error) as raised:
        call(tmp_path)
    error = raised.value
    assert error.kind is kind, error
    assert isinstance(error, cls)
    assert isinstance(error, ValueError) == (kind is quarnel.ErrorKind.INVALID_ARGUMENT)
    assert isinstance(error, OSError) == (kind is quarnel.ErrorKind.OS)
    copy = pickle.loads(pickle.dumps(error))  # as a Dask worker sends it
    assert (type(copy), copy.kind, str(copy)) == (type(error), kind, str(error))
