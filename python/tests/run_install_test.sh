#!/bin/sh
# Installs the Python package with `cmake --install` into a fresh prefix and imports it from
# there, away from the build and source trees, as a user of the installed tree would.
#   run_install_test.sh BUILD_DIR PACKAGES_DIR PYTHON
# PACKAGES_DIR is the folder of Python packages relative to the prefix.
set -eu
build=$1
packages=$2
python=$3

# shellcheck source=../../tests/install/test_steps.sh
. "$(dirname "$0")/../../tests/install/test_steps.sh"
begin_test "python install test" mz_python_install
quietly install.log "cmake --install failed" \
  cmake --install "$build" --prefix "$prefix" --component python
[ -f "$prefix/$packages/fuzzy_clustering/__init__.py" ] || fail "no package in $prefix/$packages"

cd "$work"
PYTHONPATH="$prefix/$packages" PYTHONDONTWRITEBYTECODE=1 "$python" - "$prefix" <<'EOF' || fail "the installed package does not work"
import os
import sys

import numpy as np

import fuzzy_clustering
from fuzzy_clustering import FuzzyCMeans

prefix = sys.argv[1]
for module in (fuzzy_clustering, fuzzy_clustering._engine):
    where = os.path.realpath(module.__file__)
    assert where.startswith(prefix + os.sep), f"{module.__name__} comes from {where}"

X = np.array([[0.0, 0.0], [0.1, 0.0], [5.0, 5.0], [5.1, 5.0]])
model = FuzzyCMeans(n_clusters=2, random_state=3).fit(X)
assert model.labels_[0] == model.labels_[1] != model.labels_[2] == model.labels_[3]
assert np.allclose(model.memberships_.sum(axis=1), 1.0, atol=1e-6)
print("installed package imported from the prefix and fitted")
EOF
