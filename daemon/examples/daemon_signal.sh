# Finding the running daemon and asking it for a sync that is never lost.
# This text is copied into the init script and the network-up hooks when
# they are generated (configure_file); each sets EXEC, the daemon's file,
# before it.
#
# The daemon is known by its executable, /proc/PID/exe: the file EXEC names,
# reached through symbolic links or not, and also after an upgrade replaced
# it (the link then ends in " (deleted)"). That holds however it was started:
# by the init script, an inittab "respawn" line or systemd.
#
# A SIGUSR1 that reaches the daemon while it syncs is absorbed by that sync.
# So a sync is asked for in three steps: wait while the daemon runs a
# program of a sync (its NTP client or hwclock: a child of the daemon), send
# the signal, then wait for the status file of the sync that follows; when
# that sync began before the signal (its "attempt" is older), send again.

# The daemon's file with links resolved, as /proc/PID/exe names it.
EXEC_FILE=$(readlink -f "$EXEC" 2>/dev/null) || EXEC_FILE=$EXEC
[ -n "$EXEC_FILE" ] || EXEC_FILE=$EXEC
SYNC_STATUS=/var/run/ntpsyncd.status

# True when process $1 runs the daemon's file. A process that has ended has
# no executable; one of another user cannot be looked at.
is_ntpsyncd() {
	[ -n "$1" ] || return 1
	case "$(readlink "/proc/$1/exe" 2>/dev/null)" in
	"$EXEC" | "$EXEC (deleted)" | "$EXEC_FILE" | "$EXEC_FILE (deleted)") return 0 ;;
	*) return 1 ;;
	esac
}

# Prints the pid of the running daemon: the one that the pid file $1 names
# when it names one, else the first found among all processes. False when
# none runs (or none can be seen).
find_daemon() {
	if [ -n "$1" ] && [ -r "$1" ]; then
		read -r found 2>/dev/null <"$1"
		if is_ntpsyncd "$found"; then
			echo "$found"
			return 0
		fi
	fi
	for found in /proc/[0-9]*; do
		found=${found#/proc/}
		if is_ntpsyncd "$found"; then
			echo "$found"
			return 0
		fi
	done
	return 1
}

# True while process $1 has a child: the daemon then runs a program of a
# sync. Reads each /proc/PID/stat with the shell's own "read".
has_child() {
	for child_stat in /proc/[0-9]*/stat; do
		read -r child_line 2>/dev/null <"$child_stat" || continue
		child_line=${child_line##*) }
		child_line=${child_line#* }
		[ "${child_line%% *}" = "$1" ] && return 0
	done
	return 1
}

# What identifies the status file of one sync: its inode and its text.
status_signature() {
	ls -i "$SYNC_STATUS" 2>/dev/null
	cat "$SYNC_STATUS" 2>/dev/null
}

# Sleeps a tenth of a second (a whole second where sleep takes no fraction).
pause() {
	sleep 0.1 2>/dev/null || sleep 1
}

# sync_after_now PID SEND...: has daemon PID run a sync that starts after
# now, sending the signal with the command SEND... (e.g. "kill -USR1 PID").
# Returns when that sync has written its status, when the daemon has ended,
# or when it writes no status (e.g. /var/run not writable) for ten seconds
# of idleness after a signal.
sync_after_now() {
	sync_pid=$1
	shift
	sync_tries=0
	while [ "$sync_tries" -lt 5 ]; do
		while has_child "$sync_pid"; do
			pause
		done
		is_ntpsyncd "$sync_pid" || return 0
		sync_before=$(status_signature)
		sync_sent=$(date +%s)
		"$@" >/dev/null 2>&1 || return 0
		[ -n "$SENT_MARK" ] && uptime_seconds >"$SENT_MARK"
		sync_idle=0
		while [ "$(status_signature)" = "$sync_before" ]; do
			is_ntpsyncd "$sync_pid" || return 0
			if has_child "$sync_pid"; then
				sync_idle=0
			else
				sync_idle=$((sync_idle + 1))
				[ "$sync_idle" -ge 100 ] && return 0
			fi
			pause
		done
		sync_attempt=$(sed -n 's/^attempt \([0-9][0-9]*\)$/\1/p' "$SYNC_STATUS" 2>/dev/null)
		[ "${sync_attempt:-0}" -ge "$sync_sent" ] && return 0
		sync_tries=$((sync_tries + 1))
	done
}

# Whole seconds since boot: unlike the wall clock, a sync never moves it.
uptime_seconds() {
	read -r up_line </proc/uptime
	echo "${up_line%%.*}"
}
