#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small C host against the
# installed library twice: through `pkg-config --cflags --libs oskelc` and through
# `find_package(oskelc)`. Nothing of the build tree is on the hosts' include, library or run paths.
# Usage: install_test.sh BUILD_DIR HOST_SOURCE [EXTRA_FLAGS]
set -euo pipefail
build=$1
host_src=$2
extra=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir=$(ls -d "$prefix"/lib*/ | head -n 1)
libdir=${libdir%/}
test -f "$prefix/include/oskel.h"
test -x "$prefix/bin/oskeltl"
soname=$(objdump -p "$libdir/liboskelc.so" | awk '/SONAME/ {print $2}')
[[ $soname == liboskelc.so.* ]] || { echo "unexpected soname: $soname"; exit 1; }

# An ASan-built library must be loaded after the sanitizer's runtime: the host is built with it.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

run_host() {
  local exe=$1 dir=$2
  mkdir -p "$dir"
  local out
  out=$(LD_LIBRARY_PATH="$libdir" "$exe" "$dir")
  [[ $out == *$'\nmatch 1' ]] || { echo "unexpected host output: $out"; exit 1; }
}

# Through pkg-config.
mkdir -p "$work/pc"
# shellcheck disable=SC2046
cc $extra -o "$work/pc/host" "$host_src" \
   $(PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --cflags --libs oskelc)
run_host "$work/pc/host" "$work/pc/store"

# Through find_package.
mkdir -p "$work/cm"
cp "$host_src" "$work/cm/host.c"
cat >"$work/cm/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(install_host C)
find_package(oskelc 2026 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE oskelc::oskelc)
CM
env -u CMAKE_PREFIX_PATH cmake -S "$work/cm" -B "$work/cm/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" -DCMAKE_C_COMPILER_LAUNCHER= >"$work/cm.log"
cmake --build "$work/cm/build" >>"$work/cm.log"
run_host "$work/cm/build/host" "$work/cm/store"
echo "install test: pkg-config and find_package hosts ran against $soname"
