#!/bin/sh
# Installs the library into a scratch prefix, builds the example C program against the installed
# header and library through pkg-config, and runs it over a fresh PDF.
set -eu
build=$1
source=$2
# A sanitized library needs a sanitized program in front of it.
sanitize=${3:+-fsanitize=$3}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component kqpdftag >/dev/null
pc=$(find "$prefix" -name kqpdftag.pc)
test -n "$pc"
test -f "$prefix/include/kqpdftag/kqpdftag.h"
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir kqpdftag)
cc -std=c99 -Wall -Wextra -Wpedantic -Werror $sanitize "$source/examples/kqpdftag-example.c" \
  $(pkg-config --cflags --libs kqpdftag) -Wl,-rpath,"$libdir" -o "$prefix/example"
cp "$source/tests/data/pdf/minimal.pdf" "$prefix/doc.pdf"
chmod u+w "$prefix/doc.pdf"
if "$prefix/example" "$prefix/doc.pdf" 2>/dev/null; then
  echo "untagged file read as tagged" >&2
  exit 1
fi
"$prefix/example" --write "$prefix/doc.pdf"
out=$("$prefix/example" "$prefix/doc.pdf")
echo "$out"
echo "$out" | grep -qx 'version 7.9.9 desktop'
echo "$out" | grep -qx 'level 5 amount 150 allowJPEG 1 allowResizing 0 deletePieceInfo 1'
# kqtagread, placed as an install places it, finds the installed library through its RUNPATH.
mkdir -p "$prefix/bin"
cp "$build/bin/kqtagread" "$prefix/bin/"
"$prefix/bin/kqtagread" "$prefix/doc.pdf" | grep -q ',Y,7.0.5  desktop,'
