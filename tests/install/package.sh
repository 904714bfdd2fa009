#!/usr/bin/env bash
# Makes the Debian package of a build with CPack and checks it: the paths it
# holds, dependencies computed from the binaries, the ldconfig trigger, no
# run path and stripped binaries, a valid desktop entry, a 48 px icon, man
# pages, and no lintian errors (its warnings are shown).
# Usage: tests/install/package.sh BUILD_DIR [OUT_DIR]  (exit 0 when every check passed)
set -u
build=$(cd "$1" && pwd -P)
work=$(mktemp -d)
out=${2:-$work/out}
failed=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
trap 'rm -rf "$work"' EXIT

mkdir -p "$out"
if ! (cd "$build" && cpack -G DEB -B "$out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack -G DEB"
  exit 1
fi
deb=$(ls "$out"/ovix27-test_*.deb 2>/dev/null | head -n1)
if [ -z "$deb" ]; then
  cat "$work/cpack.log"
  fail "cpack made no ovix27-test package"
  exit 1
fi
ok "cpack made $(basename "$deb")"

contents=$(dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||')
tree=$work/tree
dpkg-deb -x "$deb" "$tree"
missing=()
for path in /usr/bin/ovix27-test /usr/bin/ovix-crate-sim /usr/lib/libovixapi.so /usr/lib/libovix27api.so \
    /usr/include/OVIXAPI.h /usr/include/OVIX27API.h \
    /usr/lib/cmake/OVIX/OVIXConfig.cmake /usr/lib/cmake/OVIX/OVIXConfigVersion.cmake \
    /usr/lib/pkgconfig/ovixapi.pc /usr/lib/pkgconfig/ovix27api.pc \
    /usr/share/applications/ovix27-test.desktop \
    /usr/share/icons/hicolor/scalable/apps/ovix27-test.svg /usr/share/icons/hicolor/48x48/apps/ovix27-test.png \
    /usr/share/man/man1/ovix27-test.1.gz /usr/share/man/man1/ovix-crate-sim.1.gz \
    /usr/share/doc/ovix27-test/copyright /usr/share/doc/ovix27-test/changelog.gz; do
  grep -qx -- "$path" <<<"$contents" || missing+=("$path")
done
for lib in libovixapi libovix27api; do
  soname=$(readelf -d "$tree/usr/lib/$lib.so" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ -n "$soname" ] && { grep -qx -- "/usr/lib/$soname" <<<"$contents" || missing+=("/usr/lib/$soname"); }
done
if [ -x "$build/cli/ovix27-cli" ]; then
  grep -qx /usr/bin/ovix27-cli <<<"$contents" || missing+=(/usr/bin/ovix27-cli)
  if [ -f "$(dirname "${BASH_SOURCE[0]}")/../../cli/ovix27-cli.1" ]; then
    grep -qx /usr/share/man/man1/ovix27-cli.1.gz <<<"$contents" || missing+=(/usr/share/man/man1/ovix27-cli.1.gz)
  fi
fi
if [ ${#missing[@]} -eq 0 ]; then
  ok "the package holds every expected path"
else
  fail "not in the package: ${missing[*]}"
fi
if strays=$(grep -vE '^/usr(/|$)' <<<"$contents"); then
  fail "paths outside /usr: $strays"
fi

depends=$(dpkg-deb -f "$deb" Depends)
if grep -q "libc6 (>=" <<<"$depends" && grep -q "libqt6widgets6" <<<"$depends"; then
  ok "dependencies from the binaries: $depends"
else
  fail "Depends is '$depends', not what dpkg-shlibdeps finds for the binaries"
fi
if dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers 2>/dev/null | grep -qx "activate-noawait ldconfig"; then
  ok "the package activates the ldconfig trigger"
else
  fail "no ldconfig trigger in the package's control files"
fi

for elf in $(find "$tree" -type f -exec sh -c 'head -c4 "$1" | grep -q "^.ELF"' _ {} \; -print); do
  name=${elf#"$tree"}
  if readelf -d "$elf" | grep -qE '\((RPATH|RUNPATH)\)'; then
    fail "$name has a run path: $(readelf -d "$elf" | grep -E 'R(UN)?PATH')"
  elif readelf -SW "$elf" | grep -qE '\.debug_|\.symtab'; then
    fail "$name is not stripped"
  else
    ok "$name: no run path, stripped"
  fi
done

if desktop-file-validate "$tree/usr/share/applications/ovix27-test.desktop"; then
  ok "desktop-file-validate"
else
  fail "desktop-file-validate"
fi
desktop=$tree/usr/share/applications/ovix27-test.desktop
if grep -qx "Exec=ovix27-test" "$desktop" && grep -qx "Icon=ovix27-test" "$desktop" &&
   grep -qE "^Categories=.*(Science|Engineering);" "$desktop"; then
  ok "the menu entry starts ovix27-test with its icon under Science/Engineering"
else
  fail "the menu entry lacks Exec, Icon or a Science/Engineering category"
fi
if file "$tree/usr/share/icons/hicolor/48x48/apps/ovix27-test.png" | grep -q "PNG image data, 48 x 48"; then
  ok "48 px icon"
else
  fail "the 48x48 icon is $(file -b "$tree/usr/share/icons/hicolor/48x48/apps/ovix27-test.png")"
fi
for page in "$tree"/usr/share/man/man1/*.1.gz; do
  if gzip -t "$page" && zcat "$page" | grep -qE '^\.TH +[^ ]+ +"?1"?( |$)'; then
    ok "man page $(basename "$page")"
  else
    fail "man page $(basename "$page") is no gzipped section-1 page"
  fi
done

# lintian exits non-zero for an error tag (and when it cannot run at all).
if lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1; then
  grep -E '^[WIP]:' "$work/lintian.log" | sed 's/^/lintian: /'
  ok "lintian: no errors"
else
  cat "$work/lintian.log"
  fail "lintian reports errors"
fi

if [ $failed -eq 0 ]; then
  echo "package: every check passed"
else
  echo "package: $failed checks failed"
fi
[ $failed -eq 0 ]
