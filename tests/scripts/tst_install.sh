#!/usr/bin/env bash
# An install of the build into an empty prefix holds the program, its desktop
# entry and its icon, and nothing else; the entry passes desktop-file-validate
# and names what was installed.
#   tst_install.sh <cmake> <build folder>
set -uo pipefail
cmake="$1"
build="$2"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
prefix="$dir/prefix"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! "$cmake" --install "$build" --prefix "$prefix" >"$dir/install.log" 2>&1; then
  cat "$dir/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

program=bin/plenwick
entry=share/applications/plenwick.desktop
icon=share/icons/hicolor/256x256/apps/plenwick.png
expected="$(printf '%s\n' "$program" "$entry" "$icon" | sort)"
installed="$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)"
[ "$installed" = "$expected" ] || fail "installed files differ from the expected ones:
--- installed
$installed
--- expected
$expected"

[ -f "$prefix/$program" ] && [ -x "$prefix/$program" ] || fail "$program is not an executable file"

# desktop-file-validate says nothing about an entry without errors, warnings or hints.
if [ -f "$prefix/$entry" ]; then
  if ! report="$(desktop-file-validate "$prefix/$entry" 2>&1)" || [ -n "$report" ]; then
    fail "desktop-file-validate: $report"
  fi
  value() { sed -n "s/^$1=//p" "$prefix/$entry"; }
  [ "$(value Name)" = "Plenwick" ] || fail "Name is '$(value Name)'"
  exec_line="$(value Exec)"
  [ "${exec_line%% *}" = "$(basename "$program")" ] || fail "Exec '$exec_line' does not start the installed program"
  [ "$(value Icon)" = "$(basename "$icon" .png)" ] || fail "Icon '$(value Icon)' is not the installed icon"
  [ -n "$(value Categories)" ] || fail "no Categories"
fi

# The icon is a PNG of the size its folder says: the signature, then the IHDR
# chunk's width and height as two big-endian 32-bit numbers at byte 16.
if [ -f "$prefix/$icon" ]; then
  signature="$(od -An -tx1 -N8 "$prefix/$icon" | tr -d ' \n')"
  [ "$signature" = "89504e470d0a1a0a" ] || fail "$icon is not a PNG"
  size="$(od -An -tu1 -j16 -N8 "$prefix/$icon" | awk '{ printf "%dx%d", (($1*256+$2)*256+$3)*256+$4, (($5*256+$6)*256+$7)*256+$8 }')"
  [ "$size" = "256x256" ] || fail "$icon is $size, not 256x256"
fi

[ "$failures" -eq 0 ] && echo "PASS" || exit 1
