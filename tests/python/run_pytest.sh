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
    sim_pid=
    if [ "$step" = test-with-sim ]; then
      "$OVIX_SIM" >"$venv.sim.log" 2>&1 &
      sim_pid=$!
      trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null' EXIT
      for _ in $(seq 50); do
        grep -q "^listening on" "$venv.sim.log" && break
        sleep 0.1
      done
      grep -q "^listening on 127.0.0.1:11111" "$venv.sim.log" || { cat "$venv.sim.log"; exit 1; }
    fi
    cd "$venv"
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "$dir"
    ;;
  *)
    echo "unknown step $step" >&2
    exit 2
    ;;
esac
