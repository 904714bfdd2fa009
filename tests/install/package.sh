#!/usr/bin/env bash
# Builds the Debian packages from debian/ as Debian builds its own
# (dpkg-buildpackage -us -uc -b, in a copy of the sources so the clone stays
# clean) and checks them: what each package holds, the symbols, shlibs and
# ldconfig trigger of the libraries and no maintainer script calling
# ldconfig, the Depends between the packages, no run path and stripped
# binaries, the menu entry, icon and man pages, and lintian -I --pedantic
# (every tag it reports is a failure; debian/*.lintian-overrides hold the
# ones we keep, each with its reason).
# Then it installs them with dpkg into a fresh root (a copy-on-write view of
# this machine's root, in private mount and network namespaces, so nothing
# reaches the real system) and checks there: dpkg -L of each package, the
# ldconfig cache, `import ovix27`, the installed simulator, ovix27-cli and
# the Python module against it, a consumer built against libovix-dev with
# CMake and pkg-config from the system's paths, the program started as the
# menu starts it under Xvfb, and a purge that leaves no file behind.
# Usage: tests/install/package.sh BUILD_DIR [OUT_DIR]  (exit 0 when every check passed)
# BUILD_DIR gives tests/e2e/x11-close, to close the installed window; OUT_DIR
# keeps the packages.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)

if [ "${1:-}" = --in-root ]; then
  # The second half, run inside the fresh root (see the end of this file).
  shift
  exec bash "$here/package_root.sh" "$@"
fi

build=$(cd "$1" && pwd -P)
work=$(mktemp -d)
out=${2:-$work/out}
failed=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
trap 'rm -rf "$work"' EXIT

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
src=$work/src/ovix27-test-$version
mkdir -p "$src" "$out"
out=$(cd "$out" && pwd -P)
tar -C "$root" --exclude='./build*' --exclude=./.git --exclude='./debian/.debhelper' -cf - . | tar -C "$src" -xf -
echo "building the packages of ovix27-test $version (log: dpkg-buildpackage.log in $out)"
if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=${OVIX_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
        dpkg-buildpackage -us -uc -b) >"$out/dpkg-buildpackage.log" 2>&1; then
  tail -n 40 "$out/dpkg-buildpackage.log"
  fail "dpkg-buildpackage -us -uc -b"
  exit 1
fi
ok "dpkg-buildpackage -us -uc -b"
cp "$work"/src/*.deb "$work"/src/*.changes "$work"/src/*.buildinfo "$out"/

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=/usr/lib/$multiarch
packages=(libovixapi1 libovix27api1 libovix-dev ovix27-test ovix-tools python3-ovix27)
declare -A deb
for package in "${packages[@]}"; do
  deb[$package]=$(ls "$out/${package}_${version}_"{"$arch",all}.deb 2>/dev/null | head -n1)
  [ -n "${deb[$package]}" ] || { fail "no package $package"; exit 1; }
done
ok "packages: ${packages[*]}"

# What each package holds (its files and links; directories aside). Each
# list is the whole of the package: a file more or less is a failure.
declare -A expect
expect[libovixapi1]="$lib/libovixapi.so.1 $lib/libovixapi.so.1.0.0"
expect[libovix27api1]="$lib/libovix27api.so.1 $lib/libovix27api.so.1.0.0"
expect[libovix-dev]="/usr/include/ovix/OVIXAPI.h /usr/include/ovix/OVIX27API.h $lib/libovixapi.so $lib/libovix27api.so
  $lib/cmake/OVIX/OVIXConfig.cmake $lib/cmake/OVIX/OVIXConfigVersion.cmake $lib/cmake/OVIX/OVIXTargets.cmake
  $lib/cmake/OVIX/OVIXTargets-none.cmake $lib/pkgconfig/ovixapi.pc $lib/pkgconfig/ovix27api.pc"
expect[ovix27-test]="/usr/bin/ovix27-test /usr/share/applications/ovix27-test.desktop
  /usr/share/icons/hicolor/scalable/apps/ovix27-test.svg /usr/share/icons/hicolor/48x48/apps/ovix27-test.png
  /usr/share/man/man1/ovix27-test.1.gz"
expect[ovix-tools]="/usr/bin/ovix27-cli /usr/bin/ovix-crate-sim /usr/share/man/man1/ovix27-cli.1.gz
  /usr/share/man/man1/ovix-crate-sim.1.gz"
expect[python3-ovix27]="/usr/lib/python3/dist-packages/ovix27/__init__.py /usr/lib/python3/dist-packages/ovix27/_abi.py
  /usr/lib/python3/dist-packages/ovix27-$version.dist-info/METADATA
  /usr/lib/python3/dist-packages/ovix27-$version.dist-info/WHEEL"
trees=$work/trees
mkdir -p "$trees"
for package in "${packages[@]}"; do
  # (Debian 13's dh_python3 adds the dist-info's INSTALLER, "debian".)
  files=$(dpkg-deb --contents "${deb[$package]}" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' |
          grep -v -e "^/usr/share/doc/$package/" -e "\.dist-info/INSTALLER$" | sort)
  want=$(tr -s ' \n' '\n\n' <<<"${expect[$package]}" | sed '/^$/d' | sort)
  if [ "$files" = "$want" ]; then
    ok "$package holds what it should ($(wc -l <<<"$files") files)"
  else
    fail "$package: files not as expected: $(diff <(echo "$want") <(echo "$files") | grep '^[<>]' | tr '\n' ' ')"
  fi
  for doc in copyright changelog.gz; do
    dpkg-deb --contents "${deb[$package]}" | grep -q "\./usr/share/doc/$package/$doc$" ||
      fail "$package has no /usr/share/doc/$package/$doc"
  done
  dpkg-deb -x "${deb[$package]}" "$trees/$package"
  mkdir -p "$work/control/$package"
  dpkg-deb -e "${deb[$package]}" "$work/control/$package"
done

# The libraries: symbols and shlibs, dpkg's ldconfig trigger, and no
# maintainer script of any package that runs ldconfig itself.
for package in libovixapi1 libovix27api1; do
  control=$work/control/$package
  soname=${package%1}.so.1
  if grep -qx "$soname $package #MINVER#" "$control/symbols" && grep -q "@OVIX" "$control/symbols"; then
    ok "$package: symbols file ($(grep -c '@' "$control/symbols") symbols at their versions)"
  else
    fail "$package: no symbols file for $soname"
  fi
  grep -q "^${package%1} 1 $package" "$control/shlibs" 2>/dev/null || fail "$package: no shlibs entry"
  grep -qx "activate-noawait ldconfig" "$control/triggers" 2>/dev/null || fail "$package: no ldconfig trigger"
done
if calls=$(grep -l ldconfig "$work"/control/*/{preinst,postinst,prerm,postrm} 2>/dev/null); then
  fail "maintainer scripts call ldconfig: $calls"
else
  ok "no maintainer script calls ldconfig"
fi

# Depends: the programs and the -dev package need both libraries of the
# same version; the window its font; the Python module numpy.
depends_has() { dpkg-deb -f "${deb[$1]}" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qxF -- "$2"; }
for pair in "ovix27-test|libovixapi1 (= $version)" "ovix27-test|libovix27api1 (= $version)" \
    "ovix-tools|libovixapi1 (= $version)" "ovix-tools|libovix27api1 (= $version)" \
    "libovix-dev|libovixapi1 (= $version)" "libovix-dev|libovix27api1 (= $version)" \
    "ovix27-test|fonts-liberation (>= 1:2) | fonts-liberation2" "python3-ovix27|python3-numpy" \
    "python3-ovix27|libovixapi1 (>= $version)" "python3-ovix27|libovix27api1 (>= $version)"; do
  if depends_has "${pair%%|*}" "${pair#*|}"; then
    ok "${pair%%|*} depends on ${pair#*|}"
  else
    fail "${pair%%|*} does not depend on ${pair#*|}: $(dpkg-deb -f "${deb[${pair%%|*}]}" Depends)"
  fi
done
dpkg-deb -f "${deb[ovix27-test]}" Depends | grep -q "libqt6widgets6" ||
  fail "ovix27-test: no Depends from its binaries (libqt6widgets6)"

for elf in $(find "$trees" -type f -exec sh -c 'head -c4 "$1" | grep -q "^.ELF"' _ {} \; -print); do
  name=${elf#"$trees/"}
  if readelf -d "$elf" | grep -qE '\((RPATH|RUNPATH)\)'; then
    fail "$name has a run path: $(readelf -d "$elf" | grep -E 'R(UN)?PATH')"
  elif readelf -SW "$elf" | grep -qE '\.debug_|\.symtab'; then
    fail "$name is not stripped"
  else
    ok "$name: no run path, stripped"
  fi
done

# Debian's build flags harden the packaged programs and libraries as ours
# harden the release build.
all=$work/all
mkdir -p "$all"
for package in "${packages[@]}"; do cp -a "$trees/$package/." "$all/"; done
if said=$(bash "$here/hardening.sh" --tree "$all" 2>&1); then
  ok "hardening of the packaged files: $(grep -c '^ok:' <<<"$said") files"
else
  echo "$said"
  fail "hardening of the packaged files"
fi

desktop=$trees/ovix27-test/usr/share/applications/ovix27-test.desktop
if desktop-file-validate "$desktop" && grep -qx "Exec=ovix27-test" "$desktop" &&
   grep -qx "Icon=ovix27-test" "$desktop" && grep -qE "^Categories=.*(Science|Engineering);" "$desktop"; then
  ok "menu entry: valid, starts ovix27-test with its icon under Science/Engineering"
else
  fail "the menu entry is not valid or lacks Exec, Icon or a Science/Engineering category"
fi
icon=$trees/ovix27-test/usr/share/icons/hicolor/48x48/apps/ovix27-test.png
file "$icon" | grep -q "PNG image data, 48 x 48" || fail "the 48x48 icon is $(file -b "$icon")"
for page in "$trees"/*/usr/share/man/man1/*.1.gz; do
  if gzip -t "$page" && zcat "$page" | grep -qE '^\.TH +[^ ]+ +"?1"?( |$)'; then
    ok "man page $(basename "$page")"
  else
    fail "man page $(basename "$page") is no gzipped section-1 page"
  fi
done

lintian_log=$out/lintian.log
lintian -I --pedantic --tag-display-limit 0 "$out"/*.changes >"$lintian_log" 2>&1
lintian_code=$?
tags=$(grep -E '^[EWIPX]: ' "$lintian_log")
if [ $lintian_code -eq 0 ] && [ -z "$tags" ]; then
  ok "lintian -I --pedantic: no tags ($(lintian --version))"
else
  sed 's/^/lintian: /' "$lintian_log"
  fail "lintian -I --pedantic reports tags (exit $lintian_code)"
fi

# The fresh root: this machine's root filesystem seen through an overlay
# whose upper layer is a tmpfs, in private mount and network namespaces.
# Everything installed there vanishes with the namespace.
fresh=$work/fresh
mkdir -p "$fresh"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the install into a fresh root needs root (dpkg, chroot)"
else
  unshare -m -n --propagation private bash -c '
    set -e
    fresh=$1 root=$2 build=$3 out=$4 version=$5
    mount -t tmpfs -o size=4g tmpfs "$fresh"
    mkdir "$fresh/upper" "$fresh/work" "$fresh/root"
    mount -t overlay overlay -o lowerdir=/,upperdir="$fresh/upper",workdir="$fresh/work" "$fresh/root"
    r=$fresh/root
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs tmpfs "$r/tmp"
    mount -t tmpfs tmpfs "$r/run"
    for dir in "$root" "$build" "$out"; do
      mkdir -p "$r$dir"
      mount --bind "$dir" "$r$dir"
    done
    ip link set lo up
    exec chroot "$r" env -u LD_LIBRARY_PATH PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      bash "$root/tests/install/package.sh" --in-root "$build" "$out" "$version"
  ' _ "$fresh" "$root" "$build" "$out" "$version" >"$work/root.log" 2>&1
  code=$?
  cat "$work/root.log"
  [ $code -eq 0 ] || fail "in the fresh root: $(grep -c '^FAIL' "$work/root.log") checks failed (exit $code)"
fi

if [ $failed -eq 0 ]; then
  echo "package: every check passed"
else
  echo "package: $failed checks failed"
fi
[ $failed -eq 0 ]
