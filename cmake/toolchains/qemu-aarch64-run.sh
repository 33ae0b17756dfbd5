#!/bin/sh
# The cross build's test emulator: runs an AArch64 binary under qemu-user with the target's C and
# C++ runtime.
#
#   qemu-aarch64-run.sh <binary> [arguments...]
#
# Without binfmt_misc the host cannot execute an AArch64 file, so a test that re-executes itself
# (GoogleTest's threadsafe death tests execute argv[0]) would fail. The binary therefore sees this
# script as its argv[0], and the script, executed again with TARSEL_QEMU_TARGET set, runs the same
# binary under qemu once more. A program of the build machine (a test whose command is a host
# tool, such as python3) is executed as it is.
if [ -n "${TARSEL_QEMU_TARGET:-}" ]; then
  target="$TARSEL_QEMU_TARGET"
else
  target="$1"
  shift
  TARSEL_QEMU_TARGET="$target"
  export TARSEL_QEMU_TARGET
fi
# e_machine of an ELF file, bytes 18 and 19: b7 00 is AArch64.
machine=$(od -An -tx1 -j18 -N2 "$target" 2>/dev/null | tr -d ' \n')
if [ "$machine" != "b700" ]; then
  unset TARSEL_QEMU_TARGET
  exec "$target" "$@"
fi
exec qemu-aarch64 -L /usr/aarch64-linux-gnu -0 "$0" "$target" "$@"
