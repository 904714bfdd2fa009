#!/usr/bin/env bash
# The ovix27 module's ctest steps.
#   run_pytest.sh install PYTHON SOURCE VENV   a fresh venv (--system-site-packages),
#                                              pip install of a copy of SOURCE
#   run_pytest.sh test VENV DIR                pytest DIR with the venv's python
#   run_pytest.sh test-with-sim VENV DIR       the same with the simulator
#                                              ($OVIX_SIM, default settings) running
set -euo pipefail
step=$1
shift
case $step in
  install)
    python=$1 source=$2 venv=$3
    rm -rf "$venv" "$venv.src"
    "$python" -m venv --system-site-packages "$venv"
    # A copy: pip builds in the tree it is given, which stays clean this way.
    cp -r "$source" "$venv.src"
    "$venv/bin/pip" install --quiet --no-index --no-build-isolation "$venv.src"
    # From anywhere but the sources, the module is the installed one.
    cd "$venv"
    "$venv/bin/python" -c 'import ovix27, sys; print("installed", ovix27.__version__, ovix27.__file__); sys.exit(not ovix27.__file__.startswith(sys.prefix))'
    ;;
  test | test-with-sim)
    venv=$1 dir=$2
    with_sim=()
    if [ "$step" = test-with-sim ]; then
      # The simulator runs while pytest does (tests/support/ovixtest.py).
      with_sim=("$venv/bin/python" "$(cd "$(dirname "$0")/../support" && pwd)/ovixtest.py" with-sim "$OVIX_SIM" --)
    fi
    cd "$venv"
    "${with_sim[@]}" "$venv/bin/python" -m pytest -q -p no:cacheprovider "$dir"
    ;;
  *)
    echo "unknown step $step" >&2
    exit 2
    ;;
esac
