#!/bin/sh
# Installs the Python package the Python way into a fresh virtual environment and runs the
# package's tests there, against the installed package:
#   run_pip_test.sh pip|wheel SOURCE_DIR BUILD_DIR PYTHON REFERENCE TEST_FILES...
# pip: `pip install --no-build-isolation .` in a copy of the source tree; wheel:
# `python3 -m build --wheel --no-isolation` there, then `pip install` of the wheel. The
# environment sees the system's packages (NumPy, scikit-learn, nibabel, pytest, scikit-build),
# and pip is held to them (--no-index): nothing is fetched. The tests take mzhost and the
# reference program (REFERENCE) from the CMake build, the package from the environment only.
set -eu
mode=$1
source=$2
build=$3
python=$4
reference=$5
shift 5

# shellcheck source=../../tests/install/test_steps.sh
. "$source/tests/install/test_steps.sh"
begin_test "python $mode test" "mz_python_$mode"

# The source as a user's clone holds it: without build trees or what earlier builds left.
mkdir "$work/source"
(cd "$source" && tar --exclude=./.git --exclude='./build*' --exclude=./_skbuild \
  --exclude=./dist --exclude='*.egg-info' --exclude=__pycache__ -cf - .) |
  (cd "$work/source" && tar -xf -)

quietly venv.log "cannot make a virtual environment" \
  "$python" -m venv --system-site-packages "$work/venv"
venv_python=$work/venv/bin/python
cd "$work/source"
case $mode in
  pip)
    quietly pip.log "pip install --no-build-isolation . failed" \
      "$venv_python" -m pip install --no-index --no-build-isolation . ;;
  wheel)
    quietly build.log "python3 -m build --wheel --no-isolation failed" \
      "$venv_python" -m build --wheel --no-isolation --outdir "$work/dist" .
    set -- "$work/dist"/*.whl "$@"
    wheel=$1
    shift
    [ -f "$wheel" ] || fail "no wheel in $work/dist"
    quietly install.log "pip install of the wheel failed" \
      "$venv_python" -m pip install --no-index "$wheel" ;;
  *) fail "mode is pip or wheel, not $mode" ;;
esac

# The package comes from the environment, and its version is mzhost's.
cd "$work"
mzhost_version=$("$build/bin/mzhost" --version | sed -n 's/^mzhost //p')
"$venv_python" - "$work/venv" "$mzhost_version" <<'PY' || fail "the installed package is not the environment's"
import os
import sys

import fuzzy_clustering

venv, version = sys.argv[1], sys.argv[2]
for module in (fuzzy_clustering, fuzzy_clustering._engine):
    where = os.path.realpath(module.__file__)
    assert where.startswith(os.path.realpath(venv) + os.sep), f"{module.__name__} from {where}"
assert fuzzy_clustering.__version__ == version, (fuzzy_clustering.__version__, version)
PY

# The package's own tests, and the doctests of its docstrings, against the installed package.
package=$("$venv_python" -c 'import os, fuzzy_clustering; print(os.path.dirname(fuzzy_clustering.__file__))')
PYTHONDONTWRITEBYTECODE=1 MZ_BUILD_DIR=$build \
  MZ_FUZZY_CMEANS_REFERENCE=$reference \
  "$venv_python" -m pytest -q -p no:cacheprovider --doctest-modules "$package" "$@" ||
  fail "the package's tests fail in the environment"
