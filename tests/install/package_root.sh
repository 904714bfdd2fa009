#!/usr/bin/env bash
# The packages installed with dpkg and used as a user would, then purged.
# Run by package.sh as root inside the fresh root it makes (never on the
# real system: it installs into /usr).
# Usage: package_root.sh BUILD_DIR OUT_DIR VERSION
set -u
build=$1 out=$2 version=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
failed=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
sim_pid=
cleanup() { [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; }; }
trap cleanup EXIT

packages=(libovixapi1 libovix27api1 libovix-dev ovix27-test ovix-tools python3-ovix27)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib=/usr/lib/$multiarch
# Where the linker finds it: /usr/lib/... or, with /lib a link to usr/lib, /lib/...
found="(/usr)?/lib/$multiarch"
debs=()
for package in "${packages[@]}"; do
  debs+=("$(ls "$out/${package}_${version}_"*.deb | head -n1)")
done
if ! dpkg -i "${debs[@]}" >/tmp/dpkg-install.log 2>&1; then
  cat /tmp/dpkg-install.log
  fail "dpkg -i of the six packages"
  exit 1
fi
ok "dpkg -i: ${packages[*]}"

listed=()
for package in "${packages[@]}"; do
  missing=()
  while IFS= read -r path; do
    [ -d "$path" ] && [ ! -L "$path" ] && continue
    listed+=("$path")
    [ -e "$path" ] || [ -L "$path" ] || missing+=("$path")
  done < <(dpkg -L "$package")
  if [ ${#missing[@]} -eq 0 ] && dpkg -L "$package" | grep -q "^/usr/share/doc/$package/copyright$"; then
    ok "dpkg -L $package: $(dpkg -L "$package" | wc -l) paths, all there"
  else
    fail "dpkg -L $package: missing ${missing[*]}"
  fi
done

if ldconfig -p | grep -qE "libovixapi\.so\.1 .*=> $found/libovixapi\.so\.1$" &&
   ldconfig -p | grep -qE "libovix27api\.so\.1 .*=> $found/libovix27api\.so\.1$"; then
  ok "the dynamic linker's cache knows both libraries (the trigger ran)"
else
  fail "the libraries are not in the dynamic linker's cache: $(ldconfig -p | grep ovix)"
fi

if where=$(cd / && python3 -c 'import ovix27; print(ovix27.__file__)' 2>&1) &&
   [ "$where" = /usr/lib/python3/dist-packages/ovix27/__init__.py ]; then
  ok "python3 -c 'import ovix27': $where"
else
  fail "import ovix27 from the package: $where"
fi

listening() { (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null; }
/usr/bin/ovix-crate-sim >/dev/null 2>&1 &
sim_pid=$!
for _ in $(seq 50); do listening && break; sleep 0.1; done
if listening; then
  ok "the installed ovix-crate-sim listens on 127.0.0.1:11111"
else
  fail "the installed ovix-crate-sim does not listen"
  exit 1
fi
if scan=$(ovix27-cli scan 2>&1) && [ "$scan" = $'OVX-0001 3\nOVX-0001 7' ]; then
  ok "ovix27-cli scan: $(tr '\n' ';' <<<"$scan")"
else
  fail "ovix27-cli scan said: $scan"
fi
if run=$(cd / && python3 -c '
import ovix27
with ovix27.Module() as m:
    m.configure(channels=2, lch={1: "15:U:10V"})
    b = next(m.blocks())
print(ovix27.crates(), b.values.shape, round(float(b.mean[0]), 2))' 2>&1) &&
   grep -qF "[Crate(serial='OVX-0001', slots=(3, 7))]" <<<"$run" && grep -qE ", 2\) 3\.5$" <<<"$run"; then
  ok "the installed Python module measures: $run"
else
  fail "the installed Python module said: $run"
fi

# A consumer of the -dev package, found on the system's own paths.
consumer=/tmp/consumer
if cmake -S "$here/consumer" -B "$consumer/cmake" >/tmp/consumer.log 2>&1 &&
   cmake --build "$consumer/cmake" >>/tmp/consumer.log 2>&1; then
  ok "consumer built with find_package(OVIX) from libovix-dev"
else
  cat /tmp/consumer.log
  fail "consumer did not build with find_package(OVIX)"
fi
flags=$(pkg-config --cflags --libs ovix27api ovixapi 2>&1 | sed 's/ *$//')
if [ "$flags" = "-I/usr/include/ovix -lovix27api -lovixapi" ] &&
   cc -Wall -Wextra -Werror -o "$consumer/consumer-pc" "$here/consumer/consumer.c" $flags; then
  ok "consumer built with pkg-config ($flags)"
else
  fail "consumer with pkg-config: '$flags'"
fi
for program in "$consumer/cmake/consumer" "$consumer/consumer-pc"; do
  [ -x "$program" ] || continue
  if said=$("$program" crates 2>&1) && grep -qx "crate: OVX-0001" <<<"$said" &&
     ldd "$program" | grep -qE "libovixapi\.so\.1 => $found/libovixapi\.so\.1 "; then
    ok "$(basename "$program") runs with the packaged libraries and lists the crate"
  else
    fail "$(basename "$program") said: $said"
  fi
done

# The program as the menu starts it.
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/ovix27-test.desktop)
program=$(command -v "${exec_line%% *}")
if [ "$program" != /usr/bin/ovix27-test ]; then
  fail "the menu entry's Exec ($exec_line) is not the installed program"
elif [ ! -x "$build/tests/e2e/x11-close" ]; then
  fail "no $build/tests/e2e/x11-close to close the window with"
else
  export XDG_RUNTIME_DIR=/tmp/xdg
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  said=$(xvfb-run -a -s "-screen 0 1280x1024x24" bash "$here/window.sh" "$program" "$lib" \
           "$build/tests/e2e/x11-close" 2>&1)
  code=$?
  grep -E "^(ok|FAIL):" <<<"$said"
  failed=$((failed + $(grep -c "^FAIL:" <<<"$said")))
  [ $code -eq 0 ] || { grep -vE "^(ok|FAIL):" <<<"$said" | tail -n 20; fail "the installed program under Xvfb"; }
fi
cleanup
sim_pid=

if ! dpkg --purge "${packages[@]}" >/tmp/dpkg-purge.log 2>&1; then
  cat /tmp/dpkg-purge.log
  fail "dpkg --purge"
fi
left=()
for path in "${listed[@]}" /usr/include/ovix /usr/lib/python3/dist-packages/ovix27 "$lib/cmake/OVIX"; do
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done
for package in "${packages[@]}"; do
  [ -e "/usr/share/doc/$package" ] && left+=("/usr/share/doc/$package")
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "not-installed" ||
    [ -z "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" ] || left+=("dpkg still knows $package")
done
ldconfig -p | grep -q ovix && left+=("the linker cache: $(ldconfig -p | grep ovix | tr -s ' \t' ' ')")
if [ ${#left[@]} -eq 0 ]; then
  ok "dpkg --purge leaves nothing behind"
else
  fail "after dpkg --purge: ${left[*]}"
fi
exit $((failed > 0))
