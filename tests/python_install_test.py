"""Installs the Python package as a user would, into a fresh venv, and runs
the package's tests against that installed copy from a directory outside
the checkout, with no PYTHONPATH or QUARNEL_CORE_LIB.

    python_install_test.py SOURCE_DIR WORK_DIR               Debian's stack, offline
    python_install_test.py SOURCE_DIR WORK_DIR --stack NAME  a pinned stack, from PyPI

Debian's stack: `python -m build --no-isolation` with Debian's tools makes
the sdist and then the wheel from the sdist (so the sdist must hold every
source the library needs), and the wheel goes into a venv that sees Debian's
packages; nothing may come from the network (PIP_NO_INDEX).

A pinned stack (python/constraints/NAME.txt): a venv of its own, where
`pip install "./python[dask,urls]"` builds in isolation (scikit-build-core
from PyPI) and brings Dask and the rest, held to the stack's pins by
PIP_CONSTRAINT; then `python -m build` (isolated too) makes an sdist and a
wheel from it, which replaces the installed copy and is checked again.
"""

import argparse
import os
import shutil
import subprocess
import tarfile
from pathlib import Path

# The installed copy, its library beside it, found from anywhere.
CHECK = """\
import importlib.metadata, quarnel, quarnel._native as n, pathlib, sys
package = pathlib.Path(quarnel.__file__).parent
assert package.is_relative_to(sys.prefix), package
assert pathlib.Path(n.library()._name) == package / n.SONAME, n.library()._name
assert quarnel.abi_version() == 0x10005
assert importlib.metadata.version("quarnel") == {version!r}, importlib.metadata.version("quarnel")
print('installed:', package)
"""


def project_version(source):
    import re
    text = (source / "CMakeLists.txt").read_text()
    return re.search(r"project\(quarnel_core VERSION (\d+\.\d+\.\d+)", text).group(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source", type=Path)
    parser.add_argument("work", type=Path)
    parser.add_argument("--stack", help="a name of python/constraints/NAME.txt; Debian's when not given")
    args = parser.parse_args()
    source, work = args.source.resolve(), args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    venv = work / "venv"
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "QUARNEL_CORE_LIB", "LD_PRELOAD", "PYTHONHOME", "PIP_CONSTRAINT")}
    check = CHECK.format(version=project_version(source))

    def run(*command, cwd=work):
        print("+", " ".join(command), flush=True)
        subprocess.run(command, cwd=cwd, env=env, check=True)

    dist = work / "dist"
    if args.stack is None:
        env["PIP_NO_INDEX"] = "1"  # nothing may come from the network
        # pip, build and setuptools come from Debian through the system site-packages.
        run("/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", str(venv))
        # Debian has no scikit-build-core, which is what build-system.requires
        # names for an isolated build: the back end then takes setuptools.
        run(python, "-m", "build", "--no-isolation", "--skip-dependency-check", "--outdir", str(dist), "./python",
            cwd=source)
        check_sdist(dist)
        run(python, "-m", "pip", "install", *map(str, dist.glob("*.whl")))
        run(python, "-c", check)
    else:
        env["PIP_CONSTRAINT"] = str(source / "python" / "constraints" / f"{args.stack}.txt")
        run("/usr/bin/python3", "-m", "venv", str(venv))
        run(python, "-m", "pip", "install", "-q", "./python[dask,urls]", "pytest", "build", cwd=source)
        run(python, "-m", "pip", "check")
        run(python, "-c", check)
        run(python, "-m", "build", "--outdir", str(dist), "./python", cwd=source)
        check_sdist(dist)
        run(python, "-m", "pip", "install", "--force-reinstall", "--no-deps", *map(str, dist.glob("*.whl")))
        run(python, "-c", check)

    # The package's own tests, copied out of the checkout so that nothing
    # there can be imported in place of the installed copy.
    tests = work / "python-tests"
    shutil.copytree(source / "python" / "tests", tests / "tests")
    shutil.copy(source / "python" / "pytest.ini", tests)
    run(python, "-m", "pytest", "-q", "tests", cwd=tests)
    shutil.rmtree(work, ignore_errors=True)


def check_sdist(dist):
    """One sdist and one wheel; the sdist carries the library's sources, and
    nothing of the checkout's builds or tests."""
    sdists, wheels = list(dist.glob("*.tar.gz")), list(dist.glob("*.whl"))
    assert len(sdists) == 1 and len(wheels) == 1, (sdists, wheels)
    with tarfile.open(sdists[0]) as tar:
        names = {name.split("/", 1)[1] for name in tar.getnames() if "/" in name}
    for needed in ("PKG-INFO", "pyproject.toml", "CMakeLists.txt", "quarnel/_native.py", "native/CMakeLists.txt",
                   "native/include/quarnel/quarnel_core.h", "native/src/ffi/exports.map"):
        assert needed in names, f"{needed} is not in {sdists[0].name}"
    stray = [n for n in names if n.startswith(("build/", "tests/", "native/tests/", "native/build")) or ".pyc" in n]
    assert not stray, stray


if __name__ == "__main__":
    main()
