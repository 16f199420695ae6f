#!/bin/sh
# Stands at the path of the build's emulator (qemu-arm) in the ARM guest,
# which runs ARM programs itself: tests that hand the emulator's words on to
# programs they start ("qemu-arm -L SYSROOT PROGRAM ARGUMENT...") run
# PROGRAM directly here.
while [ $# -gt 0 ]; do
  case $1 in
    -L) shift 2 ;;
    -*) echo "pass-through emulator: option $1 is not known here" >&2; exit 127 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "pass-through emulator: no program" >&2; exit 127; }
exec "$@"
