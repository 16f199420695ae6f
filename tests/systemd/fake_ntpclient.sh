#!/bin/sh
# A fake NTP client for the test container. It sets no clock: it reports the
# server it was given, whether CAP_SYS_TIME is in its capability bounding set
# and whether it may open the RTC node, on standard error (the journal,
# through the daemon) and in /run/fake-ntpclient.log, and succeeds.
capabilities=$(sed -n 's/^CapBnd:[[:space:]]*//p' /proc/self/status)
if [ $(((0x$capabilities >> 25) & 1)) -eq 1 ]; then sys_time=yes; else sys_time=no; fi
# Opening for reading and writing, as hwclock does; the fake node has no
# driver behind it, so "No such device or address" is the answer when the
# sandbox lets the open through, "Operation not permitted" when it does not.
if rtc=$( (: <>/dev/rtc0) 2>&1); then rtc=opened; fi
rtc=${rtc##*: }
line="fake ntpclient: server $5, CAP_SYS_TIME in bounding set: $sys_time, /dev/rtc0: $rtc"
printf '%s\n' "$line" >&2
printf '%s\n' "$line" >>/run/fake-ntpclient.log
exit 0
