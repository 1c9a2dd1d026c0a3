#!/usr/bin/env bash
# Installs the build into a staging prefix and uses it from outside the tree, as a
# host project would: a C program through pkg-config, a C++ program and the README's
# example through find_package(tavo). Then checks what the installed library exports
# and how it was hardened.
set -euo pipefail
build=$1 source=$2
work="$build/consumers"
stage="$work/stage"
rm -rf "$work" && mkdir -p "$work"

cmake --install "$build" --prefix "$stage" >"$work/install.log"
libdir=$(dirname "$(find "$stage" -name 'libtavo.so' | head -1)")
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export PKG_CONFIG_PATH="$libdir/pkgconfig"

fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== installed files"
for f in include/tavo.h bin/tavo bin/tavo-sim lib/udev/rules.d/70-tavo.rules; do
  [[ -e "$stage/$f" ]] || fail "missing $f"
done
for f in libtavo.so libtavo.so.1 libtavo-sim.a pkgconfig/tavo.pc cmake/tavo/tavoConfig.cmake \
         cmake/tavo/tavoConfigVersion.cmake cmake/tavo/tavoTargets.cmake; do
  [[ -e "$libdir/$f" ]] || fail "missing $libdir/$f"
done
[[ "$(readlink "$libdir/libtavo.so")" == libtavo.so.1 ]] || fail "libtavo.so does not link to libtavo.so.1"
# Every rule that matches a wheel tags it for uaccess and gives it to plugdev, 0660: no
# rule leaves the node open to every user.
rules=$(grep -v '^#' "$stage/lib/udev/rules.d/70-tavo.rules" | grep -v '^$')
[[ -n "$rules" ]] || fail "udev rule file has no rule"
while IFS= read -r rule; do
  for want in 'TAG+="uaccess"' 'GROUP="plugdev"' 'MODE="0660"'; do
    grep -qF "$want" <<<"$rule" || fail "udev rule lacks $want: $rule"
  done
  [[ $(grep -o 'MODE=' <<<"$rule" | wc -l) -eq 1 ]] || fail "udev rule sets its mode twice: $rule"
done <<<"$rules"
"$stage/bin/tavo" --version | grep -qx "tavo $(pkg-config --modversion tavo)" \
  || fail "tavo --version differs from the pkg-config version"

echo "== C consumer through pkg-config"
# HIDAPI is inside the library: tavo.pc requires no other package.
[[ -z "$(pkg-config --print-requires --print-requires-private tavo)" ]] || fail "tavo.pc requires another package"
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Werror "$source/tests/consumers/consumer.c" -o "$work/consumer-c" \
  $(pkg-config --cflags --libs tavo)
"$work/consumer-c"

if [[ -e "$libdir/libtavo.a" ]]; then
  echo "== C consumer linked with the static libtavo.a"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Werror "$source/tests/consumers/consumer.c" -o "$work/consumer-static" \
    $(pkg-config --cflags --libs tavo-static)
  dynamic=$(readelf -dW "$work/consumer-static")
  ! grep -q 'libtavo\.so' <<<"$dynamic" || fail "tavo-static.pc linked libtavo.so"
  "$work/consumer-static"
fi

echo "== C++ consumer and the README example through find_package(tavo)"
example="$work/typical_road.c"
# The example as the README shows it: the C block after its marker.
awk '/<!-- example: typical road -->/{found=1; next} found && /^```c/{inside=1; next}
     inside && /^```/{exit} inside{print}' "$source/README.md" >"$example"
cmp -s "$example" "$source/examples/typical_road.c" || fail "README example differs from examples/typical_road.c"
cmake -S "$source/tests/consumers/cmake-consumer" -B "$work/cmake-build" \
  -DCMAKE_PREFIX_PATH="$stage" -DEXAMPLE="$example" >"$work/cmake.log"
cmake --build "$work/cmake-build" >>"$work/cmake.log"
"$work/cmake-build/consumer"
out=$("$work/cmake-build/example_real")
[[ "$out" == "no wheel" ]] || fail "example on the real stack printed '$out'"
out=$(env -u TAVO_SIM "$work/cmake-build/example_sim")   # a default wheel, which travels
[[ "$out" == "at 3" ]] || fail "example over a simulated wheel printed '$out'"
echo "README example: real stack '$(TAVO_SIM= "$work/cmake-build/example_real")', simulated wheel '$out'"

echo "== exports and hardening"
cmake -DLIB="$libdir/libtavo.so" -P "$source/tests/check_exports.cmake"
# (Outputs are captured first: grep -q closing a pipe early would fail it under pipefail.)
for bin in "$libdir/libtavo.so.1" "$stage/bin/tavo" "$stage/bin/tavo-sim"; do
  headers=$(readelf -lW "$bin") dynamic=$(readelf -dW "$bin")
  grep -q GNU_RELRO <<<"$headers" || fail "$bin: no RELRO"
  grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$bin: no immediate binding"
done
# The library's own code has no buffer that the stack protector would guard, so its
# compile flags are read from the debug information of each of its C++ units.
producers=$(readelf --debug-dump=info "$libdir/libtavo.so.1" 2>/dev/null | grep 'DW_AT_producer.*GNU C++' || true)
[[ -n "$producers" ]] || fail "libtavo.so: no debug information to read its flags from"
! grep -v -- '-fstack-protector-strong' <<<"$producers" >/dev/null || fail "libtavo.so: a unit without stack protector"
for bin in "$stage/bin/tavo" "$stage/bin/tavo-sim"; do
  symbols=$(readelf -sW --dyn-syms "$bin")
  grep -q __stack_chk_fail <<<"$symbols" || fail "$bin: no stack protector"
  grep -Eq '__[a-z]+_chk@' <<<"$symbols" || fail "$bin: not fortified"
done
echo "libtavo.so, tavo, tavo-sim: full RELRO, BIND_NOW, stack protector; tools fortified"
echo "consumers: all passed"
