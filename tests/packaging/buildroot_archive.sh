#!/usr/bin/env bash
# Makes the archive of one commit of this repository that Buildroot's git
# download makes of it (ntpsyncd-COMMIT-git4.tar.gz: POSIX tar of the
# commit's files sorted by name, owner 0, the commit's date, gzip -6 -n), so
# that the sha256 in contrib/buildroot/ntpsyncd/ntpsyncd.hash can be made
# and checked without Buildroot or the site.
#
#   tests/packaging/buildroot_archive.sh COMMIT OUTPUT_FILE
set -euo pipefail
[[ $# -eq 2 ]] || {
  echo "usage: tests/packaging/buildroot_archive.sh COMMIT OUTPUT_FILE" >&2
  exit 2
}
commit=$1
output=$(realpath -m "$2")
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/tree"
git -C "$repo" archive --format=tar "$commit" | tar -x -C "$work/tree"
date=$(git -C "$repo" log -1 --pretty=format:%ci "$commit")
date=$(date -d "$date" -u +%Y-%m-%dT%H:%M:%S+00:00)
pax="delete=atime,delete=ctime,delete=mtime,exthdr.name=%d/PaxHeaders/%f,exthdr.mtime={$date}"
cd "$work/tree"
find . -not -type d | LC_ALL=C sort >"$work/list"
tar cf - --transform="s#^\./#ntpsyncd-$commit/#S" --numeric-owner --owner=0 --group=0 \
  --mtime="$date" --format=posix --pax-option="$pax" --mode='go=u,go-w' -T "$work/list" |
  gzip -6 -n >"$output"
