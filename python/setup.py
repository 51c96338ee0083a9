"""Builds libquarnel_core with CMake from the checkout around this directory
and puts it inside the quarnel package, where quarnel/_native.py looks first:
an installed copy then needs no environment variable.

    python3 -m pip install --no-build-isolation ./python

Everything comes from Debian (cmake, a C++20 compiler, python3-setuptools,
-wheel and -pip); nothing is downloaded. CMake's build directory stays under
python/build, so a second install only relinks what changed.
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
SONAME = "libquarnel_core.so.1"


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    match = re.search(r"project\(quarnel_core VERSION (\d+\.\d+\.\d+)", text)
    if match is None:
        raise SystemExit(f"no project version in {SOURCE / 'CMakeLists.txt'}")
    return match.group(1)


class BuildWithLibrary(build_py):
    """The pure-Python modules, then the native library beside them."""

    def run(self):
        super().run()
        build = Path(self.get_finalized_command("build").build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_SHARED_LIBS=ON", "-DQUARNEL_BUILD_EXAMPLES=OFF", "-DQUARNEL_INSTALL=OFF"]
        for command in (configure, ["cmake", "--build", str(build), "--target", "quarnel_core",
                                    "--parallel", str(os.cpu_count() or 1)]):
            self.announce(" ".join(command), level=2)
            subprocess.run(command, check=True)
        target = Path(self.build_lib) / "quarnel" / SONAME
        # The file itself under its SONAME, not the chain of links.
        shutil.copyfile(build / SONAME, target, follow_symlinks=True)
        target.chmod(0o755)


class WithNativeLibrary(Distribution):
    """A wheel for this platform, installed into platlib: it carries a shared library."""

    def has_ext_modules(self):
        return True


if not (SOURCE / "CMakeLists.txt").is_file():
    raise SystemExit(f"setup.py builds the library from the checkout around it; {SOURCE} holds no "
                     "CMakeLists.txt")

setup(version=project_version(), cmdclass={"build_py": BuildWithLibrary}, distclass=WithNativeLibrary)
