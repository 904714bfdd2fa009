#!/usr/bin/env bash
# Reads the hardening of a release build back from its programs and
# libraries with readelf: full RELRO (a GNU_RELRO segment and BIND_NOW),
# position-independent executables, the stack protector, and fortified libc
# calls wherever the file uses a libc call that has a fortified form.
# Usage: tests/install/hardening.sh BUILD_DIR  (exit 0 when every file passes)
#        tests/install/hardening.sh --tree DIR   the programs in DIR/usr/bin and
#                                                the libraries in DIR/usr/lib (a package)
set -u
if [ "$1" = --tree ]; then
  build=$(cd "$2" && pwd -P)
  programs=() libraries=()
  for file in "$build"/usr/bin/*; do programs+=("${file#"$build/"}"); done
  for file in $(find "$build/usr/lib" -name 'lib*.so.*' -type f); do libraries+=("${file#"$build/"}"); done
else
  build=$(cd "$1" && pwd -P)
  programs=(app/ovix27-test standin/crate-sim/ovix-crate-sim cli/ovix27-cli)
  libraries=(standin/ovixapi/libovixapi.so standin/ovix27api/libovix27api.so)
fi
failed=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

# libc functions with a __NAME_chk form that _FORTIFY_SOURCE=2 calls instead.
fortifiable='memcpy|memmove|mempcpy|memset|stpcpy|stpncpy|strcat|strcpy|strncat|strncpy|sprintf|snprintf|vsprintf|vsnprintf|printf|fprintf|vprintf|vfprintf|dprintf|vdprintf|fgets|fread|read|pread|pread64|readlink|realpath|getcwd|recv|recvfrom|poll|ppoll|wmemcpy|wmemset|swprintf|fdelt|longjmp|syslog|vsyslog|asprintf|vasprintf|obstack_printf|explicit_bzero|getdomainname|gethostname|ttyname_r|getgroups|confstr|mbstowcs|wcstombs|wcrtomb'

for rel in "${programs[@]}" "${libraries[@]}"; do
  file=$build/$rel
  if [ ! -e "$file" ]; then
    [ "$rel" = cli/ovix27-cli ] || fail "$rel was not built"
    continue
  fi
  file=$(readlink -f "$file")
  problems=()
  readelf -lW "$file" | grep -q GNU_RELRO || problems+=("no GNU_RELRO segment")
  dynamic=$(readelf -dW "$file")
  grep -qE '\(BIND_NOW\)|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" || problems+=("no BIND_NOW")
  case " ${programs[*]} " in
    *" $rel "*)
      readelf -hW "$file" | grep -qE 'Type:[[:space:]]+DYN' || problems+=("not a PIE (ELF type is not DYN)")
      ;;
  esac
  imports=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
  grep -qx __stack_chk_fail <<<"$imports" || problems+=("no stack protector (__stack_chk_fail)")
  fortified=$(grep -cE "^__($fortifiable)_chk$" <<<"$imports")
  plain=$(grep -E "^($fortifiable)$" <<<"$imports" | tr '\n' ' ')
  if [ "$fortified" -eq 0 ] && [ -n "$plain" ]; then
    problems+=("no fortified calls, only plain ones: $plain")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    ok "$rel: RELRO, BIND_NOW, stack protector, $fortified fortified calls"
  else
    fail "$rel: $(IFS=';'; echo "${problems[*]}")"
  fi
done
if [ $failed -eq 0 ]; then
  echo "hardening: every file passed"
else
  echo "hardening: $failed files failed"
fi
[ $failed -eq 0 ]
