"""setuptools' half of the build (build_backend/quarnel_build.py picks it
when scikit-build-core cannot be imported): builds CMakeLists.txt beside
this file and installs libquarnel_core into the package, where
quarnel/_native.py looks first, so that an installed copy needs no
environment variable.

    python3 -m pip install --no-build-isolation ./python

Everything comes from Debian (cmake, a C++20 compiler, python3-setuptools,
-wheel and -pip); nothing is downloaded. CMake's build directory stays under
build/ beside this file, so a second install only relinks what changed.
"""

import os
import subprocess
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "build_backend"))
from quarnel_build import project_version  # noqa: E402  (the path above)


class BuildWithLibrary(build_py):
    """The pure-Python modules, then the native library beside them."""

    def run(self):
        super().run()
        build = Path(self.get_finalized_command("build").build_temp).resolve() / "cmake"
        for command in (["cmake", "-S", str(HERE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release"],
                        ["cmake", "--build", str(build), "--parallel", str(os.cpu_count() or 1)],
                        ["cmake", "--install", str(build), "--prefix", str(Path(self.build_lib).resolve())]):
            self.announce(" ".join(command), level=2)
            subprocess.run(command, check=True)


try:  # setuptools 70 has its own; Debian 12's comes from python3-wheel
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:
    from wheel.bdist_wheel import bdist_wheel


class AnyPythonWheel(bdist_wheel):
    """One wheel for every Python 3, as scikit-build-core makes: the library does not use Python's ABI."""

    def get_tag(self):
        return ("py3", "none", super().get_tag()[2])


class WithNativeLibrary(Distribution):
    """A wheel for this platform, installed into platlib: it carries a shared library."""

    def has_ext_modules(self):
        return True


setup(version=project_version(), cmdclass={"build_py": BuildWithLibrary, "bdist_wheel": AnyPythonWheel},
      distclass=WithNativeLibrary)
