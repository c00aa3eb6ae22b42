"""The Python package spotcost: its module spotcost._core is the CMake target
spotcost_python (the same cores as the MEX files), built here by CMake.

    pip install --no-build-isolation .
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(spotcost_plugins VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build, exist_ok=True)
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                               "-DSPOTCOST_OCTAVE=OFF", "-DSPOTCOST_TESTS=OFF",
                               "-DSPOTCOST_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"])
        subprocess.check_call(["cmake", "--build", build, "--target", "spotcost_python", "-j",
                               os.environ.get("JOBS", "2")])
        built = os.path.join(build, "python", "spotcost")
        module = [f for f in os.listdir(built) if f.startswith("_core") and f.endswith(".so")]
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(built, module[0]), target)


setup(
    name="spotcost",
    version=version(),
    description="Localise fluorescent spots in images and movies, with error bars",
    license="BSD-3-Clause",
    packages=["spotcost"],
    package_dir={"": "python"},
    ext_modules=[Extension("spotcost._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy", "pandas", "tifffile"],
    extras_require={"files": ["h5py", "pyyaml", "matplotlib", "tqdm"], "dask": ["dask", "distributed"]},
    entry_points={"console_scripts": ["spotcost = spotcost.cli:main"]},
)
