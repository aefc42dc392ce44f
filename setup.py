"""The Python package fuzzy_clustering as pip builds it: scikit-build runs the project's own
CMake, which builds the engine's extension module and installs the package alone (CMake sees
SKBUILD and leaves the plug-in, the host and the tests out). The version is the one of
CMake's project(), the same as mzhost's."""

import re
from pathlib import Path

from skbuild import setup

HERE = Path(__file__).resolve().parent


def project_version():
    text = (HERE / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*FuzzyClustering\s+VERSION\s+([0-9][0-9.]*)", text)
    if found is None:
        raise RuntimeError("CMakeLists.txt: no version in project()")
    return found.group(1)


setup(
    name="fuzzy-clustering",
    version=project_version(),
    description="Fuzzy c-means clustering of fMRI time courses: a scikit-learn estimator and "
                "image parcellations over the clustering plug-in's C++ engine",
    long_description=(HERE / "docs" / "python.md").read_text(encoding="utf-8"),
    long_description_content_type="text/markdown",
    packages=["fuzzy_clustering"],
    package_dir={"fuzzy_clustering": "python/fuzzy_clustering"},
    python_requires=">=3.9",
    install_requires=["numpy>=1.21", "scikit-learn>=1.2", "nibabel>=3.2"],
    # scikit-build takes what CMake installs under the package's source folder as part of the
    # package, so the extension and _version.py go to python/fuzzy_clustering/ of the install
    # tree. The build type is the one of the project's own builds, so that the wheel's engine
    # is compiled as mzhost's plug-in is.
    cmake_args=["-DMZ_PYTHON_INSTALL_DIR=python", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
    cmake_install_dir=".",
    zip_safe=False,
)
