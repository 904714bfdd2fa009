#!/usr/bin/env bash
# Installs a build to a temporary prefix and checks the installed tree on its
# own, with the build tree's libraries moved aside: what lies where, that no
# installed file points into the build tree, that the installed program and
# simulator run, and that a program of someone else's builds against the
# installed package through find_package(OVIX) and through pkg-config.
# Runs itself in a private network namespace (port 11111).
# Usage: tests/install/install.sh BUILD_DIR   (exit 0 when every check passed)
set -u
if [ -z "${OVIX_INSTALL_NETNS:-}" ]; then
  netns=(unshare -n)
  [ "$(id -u)" -eq 0 ] || netns=(unshare -rn)
  OVIX_INSTALL_NETNS=1 exec "${netns[@]}" bash -c 'ip link set lo up && exec bash "$0" "$@"' "${BASH_SOURCE[0]}" "$@"
fi

build=$(cd "$1" && pwd -P)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
work=$(mktemp -d)
prefix=$work/prefix
aside=$work/aside
failed=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

moved=()
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  local i
  for i in "${!moved[@]}"; do
    mv -f "$aside/$i" "${moved[$i]}"
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "cmake --install"
  exit 1
fi
ok "installed to a temporary prefix"

libdir=$(dirname "$(find "$prefix" -name libovixapi.so | head -n1)")
libdir=$(cd "$libdir" 2>/dev/null && pwd -P)
missing=()
for path in bin/ovix27-test bin/ovix-crate-sim include/ovix/OVIXAPI.h include/ovix/OVIX27API.h \
    share/applications/ovix27-test.desktop share/icons/hicolor/scalable/apps/ovix27-test.svg \
    share/icons/hicolor/48x48/apps/ovix27-test.png share/man/man1/ovix27-test.1.gz \
    share/man/man1/ovix-crate-sim.1.gz share/doc/ovix27-test/copyright share/doc/ovix27-test/changelog.gz; do
  [ -e "$prefix/$path" ] || missing+=("$path")
done
for path in libovixapi.so libovix27api.so pkgconfig/ovixapi.pc pkgconfig/ovix27api.pc \
    cmake/OVIX/OVIXConfig.cmake cmake/OVIX/OVIXConfigVersion.cmake cmake/OVIX/OVIXTargets.cmake; do
  [ -e "$libdir/$path" ] || missing+=("${libdir#"$prefix/"}/$path")
done
if [ -x "$build/cli/ovix27-cli" ]; then
  [ -e "$prefix/bin/ovix27-cli" ] || missing+=(bin/ovix27-cli)
  if [ -f "$here/../../cli/ovix27-cli.1" ] && [ ! -e "$prefix/share/man/man1/ovix27-cli.1.gz" ]; then
    missing+=(share/man/man1/ovix27-cli.1.gz)
  fi
fi
if [ ${#missing[@]} -eq 0 ]; then
  ok "every file is where it belongs"
else
  fail "not installed: ${missing[*]}"
fi

# Each library's SONAME names an installed file, and the unversioned name
# for the linker leads to the same library.
for lib in libovixapi libovix27api; do
  soname=$(readelf -d "$libdir/$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  if [ -z "$soname" ]; then
    fail "$lib.so has no SONAME"
  elif [ ! -e "$libdir/$soname" ]; then
    fail "$lib.so names $soname, which is not installed"
  elif [ "$(readlink -f "$libdir/$soname")" != "$(readlink -f "$libdir/$lib.so")" ]; then
    fail "$soname and $lib.so are not the same library"
  else
    ok "$lib: SONAME $soname installed"
  fi
done

# Run paths: the program finds the libraries beside it, nothing else has one.
elves=$(find "$prefix" -type f -exec sh -c 'head -c4 "$1" | grep -q "^.ELF"' _ {} \; -print)
for elf in $elves; do
  name=${elf#"$prefix/"}
  runpath=$(readelf -d "$elf" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  case $name in
    bin/ovix27-test | bin/ovix27-cli) want="\$ORIGIN/../${libdir#"$prefix/"}" ;;
    *) want= ;;
  esac
  if [ "$runpath" = "$want" ]; then
    ok "$name: run path '${runpath}'"
  else
    fail "$name: run path '$runpath', wanted '$want'"
  fi
done
if hits=$(grep -rl -- "$build" "$prefix"); then
  fail "installed files name the build tree: $hits"
else
  ok "no installed file names the build tree"
fi

# From here on the build tree has no libraries to fall back on.
mkdir -p "$aside"
n=0
while IFS= read -r lib; do
  mv "$lib" "$aside/$n" && moved[$n]=$lib
  n=$((n + 1))
done < <(find "$build" \( -name 'libovixapi.so*' -o -name 'libovix27api.so*' \) \( -type f -o -type l \))
if [ ${#moved[@]} -eq 0 ]; then
  fail "found no libraries in the build tree to move aside"
fi

if ldd "$prefix/bin/ovix27-test" | grep -q "not found"; then
  fail "the installed program misses libraries: $(ldd "$prefix/bin/ovix27-test" | grep 'not found' | tr -s ' \t' ' ')"
else
  ok "the installed program resolves every library"
fi

help=$("$prefix/bin/ovix-crate-sim" --help 2>&1)
code=$?
if [ $code -eq 0 ] && grep -q "^usage: ovix-crate-sim" <<<"$help" && grep -q -- "--port N" <<<"$help"; then
  ok "ovix-crate-sim --help"
else
  fail "ovix-crate-sim --help ended with $code and said: $help"
fi

# The consumer, built once each way.
consumers=()
if cmake -S "$here/consumer" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" 2>&1 &&
   cmake --build "$work/consumer-cmake" >>"$work/consumer.log" 2>&1; then
  ok "consumer built with find_package(OVIX)"
  consumers+=("$work/consumer-cmake/consumer")
else
  cat "$work/consumer.log"
  fail "consumer did not build with find_package(OVIX)"
fi
export PKG_CONFIG_PATH=$libdir/pkgconfig
if flags=$(pkg-config --cflags --libs ovix27api ovixapi) &&
   cc -Wall -Wextra -Werror -o "$work/consumer-pc" "$here/consumer/consumer.c" $flags \
      -Wl,-rpath,"$(pkg-config --variable=libdir ovixapi)"; then
  ok "consumer built with pkg-config ($flags)"
  consumers+=("$work/consumer-pc")
else
  fail "consumer did not build with pkg-config"
fi
for consumer in "${consumers[@]}"; do
  out=$("$consumer" 2>&1)
  if [ $? -eq 0 ] && [ "$out" = "-2002: the module is not open" ]; then
    ok "$(basename "$consumer"): $out"
  else
    fail "$(basename "$consumer") without a server said: $out"
  fi
done

listening() { (exec 3<>/dev/tcp/127.0.0.1/11111) 2>/dev/null; }
if listening; then
  fail "something already listens on 127.0.0.1:11111 in this network namespace"
  exit 1
fi
"$prefix/bin/ovix-crate-sim" >/dev/null &
sim_pid=$!
for _ in $(seq 50); do listening && break; sleep 0.1; done
if ! listening; then
  fail "the installed simulator does not listen on 127.0.0.1:11111"
  exit 1
fi
ok "the installed simulator listens on 127.0.0.1:11111"

for consumer in "${consumers[@]}"; do
  out=$("$consumer" crates 2>&1)
  if [ $? -eq 0 ] && grep -qx "crate: OVX-0001" <<<"$out"; then
    ok "$(basename "$consumer") lists the simulator's crate"
  else
    fail "$(basename "$consumer") against the simulator said: $out"
  fi
done

if [ ! -x "$build/tests/e2e/x11-close" ]; then
  fail "no $build/tests/e2e/x11-close to close the window with"
else
  [ -n "${XDG_RUNTIME_DIR:-}" ] || { export XDG_RUNTIME_DIR=$work/xdg; mkdir -m 700 "$XDG_RUNTIME_DIR"; }
  out=$(xvfb-run -a -s "-screen 0 1280x1024x24" \
          bash "$here/window.sh" "$prefix/bin/ovix27-test" "$libdir" "$build/tests/e2e/x11-close" 2>&1)
  code=$?
  grep -E "^(ok|FAIL):" <<<"$out"
  if [ $code -ne 0 ]; then
    grep -vE "^(ok|FAIL):" <<<"$out" | tail -n 20
    fail "the installed program under Xvfb"
  fi
fi

if [ $failed -eq 0 ]; then
  echo "install: every check passed"
else
  echo "install: $failed checks failed"
fi
[ $failed -eq 0 ]
