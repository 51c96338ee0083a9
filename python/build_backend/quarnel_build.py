"""The quarnel package's build back end: scikit-build-core where it can be
imported, else setuptools with setup.py, both running CMakeLists.txt beside
pyproject.toml; and the sdist, made here for both.

Two back ends because two ways of installing must work. With build
isolation pip fetches build-system.requires from PyPI, so scikit-build-core
(and CMake and Ninja when the machine has none new enough) is there. Without
it, offline on Debian 12, nothing can be fetched and Debian has no
scikit-build-core, but python3-setuptools is there. Either way the same
CMake project decides what the wheel holds.

The sdist is this module's own: the package's files as in the checkout,
plus the C++ sources from the checkout around it under native/, which
neither back end would take from outside the package's directory.
"""

import io
import os
import re
import tarfile
import tempfile
import time
from pathlib import Path

try:
    from scikit_build_core import build as _backend
except ImportError:
    from setuptools import build_meta as _backend

HERE = Path(__file__).resolve().parent.parent  # the package's directory: pyproject.toml
# What the sdist holds, from the package's directory and from the checkout.
PACKAGE_FILES = ("pyproject.toml", "README.md", "CMakeLists.txt", "setup.py", "build_backend/quarnel_build.py",
                 "quarnel")
NATIVE_FILES = ("CMakeLists.txt", "cmake", "src", "include")


def native_sources(directory=HERE):
    """The C++ tree: native/ inside an sdist, else the checkout around the package."""
    for candidate in (directory / "native", directory.parent):
        if (candidate / "CMakeLists.txt").is_file() and (candidate / "src").is_dir():
            return candidate
    raise RuntimeError(f"no C++ sources for libquarnel_core beside {directory} (native/) or around it")


def project_version(directory=HERE):
    """The library's version, which the package takes as its own."""
    text = (native_sources(directory) / "CMakeLists.txt").read_text()
    match = re.search(r"project\(quarnel_core VERSION (\d+\.\d+\.\d+)", text)
    if match is None:
        raise RuntimeError(f"no project version in {native_sources(directory) / 'CMakeLists.txt'}")
    return match.group(1)


def dynamic_metadata(field, settings=None):
    """scikit-build-core's hook for [project] dynamic = ["version"]."""
    if field != "version":
        raise ValueError(f"only the version is dynamic, not {field}")
    return project_version()


def get_requires_for_build_wheel(config_settings=None):
    return _backend.get_requires_for_build_wheel(config_settings)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _backend.prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _backend.build_wheel(wheel_directory, config_settings, metadata_directory)


def get_requires_for_build_sdist(config_settings=None):
    return []


def _files(root, names):
    for name in names:
        path = root / name
        if path.is_dir():
            yield from (p for p in sorted(path.rglob("*"))
                        if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".pyc")
        else:
            yield path


def build_sdist(sdist_directory, config_settings=None):
    base = f"quarnel-{project_version()}"
    with tempfile.TemporaryDirectory() as scratch:
        info = Path(_backend.prepare_metadata_for_build_wheel(scratch, config_settings))
        pkg_info = (Path(scratch) / info / "METADATA").read_bytes()
    native = native_sources()
    archive = Path(sdist_directory) / f"{base}.tar.gz"
    # Members in a fixed order, owned by no one; their times are
    # SOURCE_DATE_EPOCH when it is set.
    epoch = os.environ.get("SOURCE_DATE_EPOCH")

    def add(tar, name, data=None, path=None):
        member = tarfile.TarInfo(f"{base}/{name}")
        member.mode, member.mtime = 0o644, time.time()
        if path is not None:
            data = path.read_bytes()
            member.mode = 0o755 if os.access(path, os.X_OK) else 0o644
            member.mtime = path.stat().st_mtime
        if epoch is not None:
            member.mtime = int(epoch)
        member.size = len(data)
        tar.addfile(member, io.BytesIO(data))

    with tarfile.open(archive, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        add(tar, "PKG-INFO", data=pkg_info)
        for path in _files(HERE, PACKAGE_FILES):
            add(tar, path.relative_to(HERE).as_posix(), path=path)
        for path in _files(native, NATIVE_FILES):
            add(tar, "native/" + path.relative_to(native).as_posix(), path=path)
    return archive.name
