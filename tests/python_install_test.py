"""Installs the Python package the way the README says, into a fresh venv made
from Debian's Python with --system-site-packages, offline (PIP_NO_INDEX), and
runs the package's tests against that installed copy from a directory outside
the checkout, with no PYTHONPATH or QUARNEL_CORE_LIB.

    python_install_test.py SOURCE_DIR WORK_DIR
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path


def main():
    source, work = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    venv = work / "venv"
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "QUARNEL_CORE_LIB", "LD_PRELOAD", "PYTHONHOME")}
    env["PIP_NO_INDEX"] = "1"  # nothing may come from the network

    def run(*command, cwd=work):
        print("+", " ".join(command), flush=True)
        subprocess.run(command, cwd=cwd, env=env, check=True)

    # pip comes from Debian's python3-pip through the system site-packages.
    run("/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", str(venv))
    run(python, "-m", "pip", "install", "--no-build-isolation", "./python", cwd=source)

    # The installed copy, its library beside it, found from anywhere.
    check = ("import quarnel, quarnel._native as n, pathlib, sys\n"
             "package = pathlib.Path(quarnel.__file__).parent\n"
             "assert package.is_relative_to(sys.prefix), package\n"
             "assert pathlib.Path(n.library()._name) == package / n.SONAME, n.library()._name\n"
             "assert quarnel.abi_version() == 0x10005\n"
             "print('installed:', package)\n")
    run(python, "-c", check)

    # The package's own tests, copied out of the checkout so that nothing
    # there can be imported in place of the installed copy.
    tests = work / "python-tests"
    shutil.copytree(source / "python" / "tests", tests / "tests")
    shutil.copy(source / "python" / "pytest.ini", tests)
    run(python, "-m", "pytest", "-q", "tests", cwd=tests)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
