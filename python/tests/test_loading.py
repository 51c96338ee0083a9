"""How the package finds libquarnel_core."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import quarnel
from quarnel import _native


def run_python(code, **env):
    full_env = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True,
                          timeout=60)


def test_an_explicit_library_path_is_the_only_place_looked(monkeypatch):
    monkeypatch.setenv("QUARNEL_CORE_LIB", "/nonexistent/libquarnel_core.so.1")
    assert _native.candidates() == ["/nonexistent/libquarnel_core.so.1"]


def test_without_one_it_looks_beside_the_package_then_in_the_build_tree_then_the_system(monkeypatch):
    monkeypatch.delenv("QUARNEL_CORE_LIB", raising=False)
    places = _native.candidates()
    package = Path(quarnel.__file__).resolve().parent
    repo = package.parent.parent
    assert places[0] == str(package / "libquarnel_core.so.1")
    assert str(repo / "build" / "release" / "libquarnel_core.so.1") in places
    assert places[-1] == "libquarnel_core.so.1"


def test_import_needs_no_library_and_first_use_names_where_it_looked():
    result = run_python(
        "import quarnel, quarnel.dask\n"
        "try:\n"
        "    quarnel.plan_ranges('/dev/null', 1)\n"
        "except OSError as e:\n"
        "    print('OSError', e)\n",
        QUARNEL_CORE_LIB="/nonexistent/libquarnel_core.so.1")
    assert result.returncode == 0, result.stderr
    assert "OSError cannot load libquarnel_core" in result.stdout
    assert "/nonexistent/libquarnel_core.so.1: not there" in result.stdout


def test_the_loaded_library_speaks_this_interface():
    assert quarnel.abi_version() == 0x10005


def test_the_namespace_shows_the_public_names_and_the_version():
    public = set(quarnel.__all__)
    assert public <= set(dir(quarnel))
    assert not {"ctypes", "gc", "os", "threading", "operator", "sys"} & set(dir(quarnel))
    for name in quarnel.__all__:
        assert getattr(quarnel, name) is not None
    checkout = Path(quarnel.__file__).resolve().parents[2] / "CMakeLists.txt"
    if checkout.exists():  # imported from a checkout: the project's version
        assert f"project(quarnel_core VERSION {quarnel.__version__} " in checkout.read_text()
    else:  # installed: the version pip installed it as
        import importlib.metadata

        assert quarnel.__version__ == importlib.metadata.version("quarnel")


class OlderLibrary:
    """The loaded library as one that lacks a feature bit or an export."""

    def __init__(self, lib, features=None, hide=()):
        self._name, self._lib, self._features, self._hide = "/built/elsewhere/libquarnel_core.so.1", lib, features, hide

    def __getattr__(self, name):
        if name in self._hide:
            raise AttributeError(name)
        if name == "mmap_engine_features" and self._features is not None:
            def features():
                return self._features
            return features
        return getattr(self._lib, name)


def test_only_a_library_with_every_feature_of_this_package_loads():
    lib = _native.library()
    every = lib.mmap_engine_features()
    assert _native._declare(OlderLibrary(lib)) is not None
    for features, hide, missing in [
        (every & ~_native.FEATURE_COMPRESSED, (), "(compressed)"),
        (every & ~_native.FEATURE_ZSTD_WINDOW_LIMIT, (), "(zstd_window_limit)"),
        (every & ~(_native.FEATURE_CSV | _native.FEATURE_CSV_SUMMARY), (), "(csv, csv_summary)"),
        (None, ("mmap_engine_plan_reader",), "(mmap_engine_plan_reader)"),
    ]:
        with pytest.raises(OSError) as raised:
            _native._declare(OlderLibrary(lib, features, hide))
        assert str(raised.value).startswith(f"/built/elsewhere/libquarnel_core.so.1 lacks what this package is "
                                            f"built on {missing}: it is an older libquarnel_core")


def test_a_worker_reads_a_plain_range_and_records_without_the_library(tmp_path):
    path = tmp_path / "plain.txt"
    path.write_bytes(b"one\ntwo\nthree\n")
    result = run_python(
        "import os, quarnel, quarnel.dask._records as records\n"
        f"path = {str(path)!r}\n"
        "st = os.stat(path)\n"
        "print(quarnel.read_range(path, 4, 8), records._read_records(path, 0, st.st_size, "
        "(st.st_size, st.st_mtime_ns), b'\\n', None, 'strict'))\n",
        QUARNEL_CORE_LIB="/nonexistent/libquarnel_core.so.1")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "b'two\\n' [b'one\\n', b'two\\n', b'three\\n']\n"
