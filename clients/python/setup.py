"""The wheel's two build-time inputs come from the environment, set by the
python-wheel CMake target (cmake/python_wheel.cmake):

  PLOVERN_VERSION         the project's version (CMake's project(VERSION));
                          read from ../../CMakeLists.txt when not set
  PLOVERN_WHEEL_PLATFORM  e.g. manylinux_2_31_x86_64: the wheel then carries
                          plovern_speech/_bin/plovern-speech-helper (put there
                          by the target) and is tagged py3-none-<platform>.
                          Without it the wheel is pure Python (py3-none-any)
                          and finds the helper through PLOVERN_HELPER or PATH.
"""

import os
import re
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from wheel.bdist_wheel import bdist_wheel

HERE = Path(__file__).resolve().parent
HELPER = Path("plovern_speech", "_bin", "plovern-speech-helper")
PLATFORM = os.environ.get("PLOVERN_WHEEL_PLATFORM", "")


def project_version() -> str:
    version = os.environ.get("PLOVERN_VERSION")
    if version:
        return version
    cmake = (HERE.parent.parent / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*plovern-speech-helper\s+VERSION\s+([0-9][0-9.]*)", cmake)
    if not match:
        raise SystemExit("setup.py: set PLOVERN_VERSION (no project(VERSION) found in ../../CMakeLists.txt)")
    return match.group(1)


class BuildPy(build_py):
    def run(self) -> None:
        if PLATFORM and not (HERE / HELPER).is_file():
            raise SystemExit(f"setup.py: PLOVERN_WHEEL_PLATFORM is set but {HELPER} is missing")
        super().run()
        # Package data is copied without its mode; the helper must stay runnable.
        built = Path(self.build_lib, HELPER)
        if built.exists():
            built.chmod(0o755)


class WithHelper(Distribution):
    """A wheel with the helper is platform-specific: its files go in platlib."""

    def has_ext_modules(self) -> bool:
        return bool(PLATFORM)


class BdistWheel(bdist_wheel):
    def get_tag(self):  # type: ignore[no-untyped-def]
        if PLATFORM:
            # The helper binary fixes the platform; the Python code runs on
            # every Python 3 version and uses no Python ABI.
            return "py3", "none", PLATFORM
        return super().get_tag()


setup(
    version=project_version(),
    distclass=WithHelper,
    cmdclass={"build_py": BuildPy, "bdist_wheel": BdistWheel},
)
