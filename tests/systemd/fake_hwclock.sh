#!/bin/sh
# A fake hwclock for the test container: it writes no clock, only a line
# with its arguments to standard error and to /run/fake-hwclock.log.
printf 'fake hwclock %s\n' "$*" >&2
printf 'fake hwclock %s\n' "$*" >>/run/fake-hwclock.log
