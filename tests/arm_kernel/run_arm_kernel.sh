#!/usr/bin/env bash
# The whole test suite of the ARM build on a real 32-bit ARM Linux kernel.
#
#   tests/arm_kernel/run_arm_kernel.sh [ARM-BUILD-DIR]
#
# Boots Debian's armmp kernel (armhf) in qemu-system-arm (-M virt, no
# network) from an initramfs made here: BusyBox, strace, chronyd, the cross
# toolchain's C and C++ libraries and the ARM build's programs. The guest runs
# every test case of the ARM build (prepare_guest.py turns CTest's list into
# guest commands), then the guest-only tests (the daemon while the clock
# crosses 2038), then a real sync (the daemon, chronyd and hwclock set the
# guest's clock and RTC from a reference NTP server), the request benchmark
# once, measures the idle daemon, and reports over the serial console;
# check_console.py judges the run. Fails when the kernel does not boot, when
# any case or a check of the real sync fails, times out, is skipped or has no
# result, and when the guest does not finish in time.
#
# ARM-BUILD-DIR defaults to $NTPSYNCD_BUILD_ROOT/arm (build/arm); build/arm
# that has not been configured is configured by the arm preset, and it is
# always brought up to date. Packages come by `apt-get
# download` into $NTPSYNCD_BUILD_ROOT/arm-kernel/packages and are unpacked
# there with dpkg-deb: nothing is installed into this machine's system.
#
# Environment (all optional): NTPSYNCD_BUILD_ROOT (default "build"),
# NTPSYNCD_JOBS (default: number of processors), NTPSYNCD_ARM_KERNEL_IDLE
# (seconds of each idle window, default 20; 0 leaves the idle measurement
# out), NTPSYNCD_ARM_KERNEL_TIMEOUT (seconds the guest may run, default 1800),
# NTPSYNCD_ARM_KERNEL_REAL_SYNC_FAULT (other-server or idle-hwclock: makes
# the real sync fail on purpose, to see its checks catch it).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
here=$repo/tests/arm_kernel
build_root=$(realpath -m "${NTPSYNCD_BUILD_ROOT:-build}")
arm=$(realpath -m "${1:-$build_root/arm}")
jobs=${NTPSYNCD_JOBS:-$(nproc)}
idle=${NTPSYNCD_ARM_KERNEL_IDLE:-20}
limit=${NTPSYNCD_ARM_KERNEL_TIMEOUT:-1800}
boot_limit=180
work=$build_root/arm-kernel
packages=$work/packages
started=$SECONDS

say() { printf '== %s (%ds)\n' "$*" $((SECONDS - started)); }
die() {
  printf 'arm-kernel: %s\n' "$*" >&2
  exit 1
}

for tool in qemu-system-arm qemu-arm cpio python3 dpkg-deb apt-get apt-cache cmake ctest; do
  command -v "$tool" >/dev/null || die "missing tool: $tool (scripts/test.sh installs it)"
done
mkdir -p "$work"
rm -f "$work/ctest.log"

# --- Packages: kernel, BusyBox, dash, strace and chrony for armhf ----------------
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  say "enabling the armhf architecture"
  dpkg --add-architecture armhf
  apt-get update -qq
fi
kernel_package() {
  apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*-armmp\).*/\1/p' | head -n 1
}
kernel=$(kernel_package)
if [[ -z $kernel ]]; then
  apt-get update -qq
  kernel=$(kernel_package)
fi
[[ -n $kernel ]] || die "apt knows no linux-image-armmp:armhf"
# chrony and the libraries chronyd needs beyond the C library: the real NTP
# client of the real-sync case (guest/real_sync.sh).
ntp_client=(chrony libcap2 libseccomp2 libgnutls30 libnettle8 libhogweed6 libgmp10 libp11-kit0
  libffi8 libidn2-0 libunistring2 libtasn1-6)
wanted=("$kernel" busybox-static dash strace "${ntp_client[@]}")
mkdir -p "$packages/debs"
for package in "${wanted[@]}"; do
  version=$(apt-cache policy "$package:armhf" | sed -n 's/^ *Candidate: //p')
  [[ -n $version && $version != "(none)" ]] || die "apt has no $package:armhf"
  deb=$packages/debs/${package}_${version//:/%3a}_armhf.deb
  if [[ ! -f $deb ]]; then
    say "downloading $package:armhf $version"
    rm -f "$packages/debs/${package}_"*.deb
    (cd "$packages/debs" &&
      apt-get download -q -o APT::Sandbox::User=root "$package:armhf=$version" >/dev/null)
    [[ -f $deb ]] || die "apt-get download gave no $deb"
  fi
done
if [[ ! -f $packages/unpacked.stamp || $(<"$packages/unpacked.stamp") != "$(ls "$packages/debs")" ]]
then
  say "unpacking the packages"
  rm -rf "$packages/root"
  for deb in "$packages"/debs/*.deb; do dpkg-deb -x "$deb" "$packages/root"; done
  ls "$packages/debs" >"$packages/unpacked.stamp"
fi
vmlinuz=$(ls "$packages"/root/boot/vmlinuz-*-armmp | head -n 1)
[[ -f $vmlinuz ]] || die "no kernel image in $kernel"

# --- The ARM build ---------------------------------------------------------------
if [[ ! -f $arm/CMakeCache.txt ]]; then
  # The arm preset, with the native preset's stand-in settings server for
  # the cross-ABI test (whose guest form runs the ARM one in its place).
  say "configuring the arm preset in $arm"
  [[ $arm == "$repo/build/arm" ]] || die "$arm is not configured (the arm preset builds build/arm)"
  cmake --preset native >/dev/null
  cmake --build --preset native -j"$jobs" --target settings-server >/dev/null
  cmake --preset arm >/dev/null
fi
say "building $arm"
cmake --build "$arm" -j"$jobs" >"$work/build.log" 2>&1 ||
  { tail -n 50 "$work/build.log"; die "the ARM build failed"; }

# --- Initramfs -----------------------------------------------------------------
say "preparing the guest"
python3 "$here/prepare_guest.py" --build "$arm" --packages "$packages/root" \
  --guest-scripts "$here/guest" --tree "$work/tree" --cases-file "$work/cases.tsv" \
  --idle "$idle" --jobs 2 --real-sync-fault "${NTPSYNCD_ARM_KERNEL_REAL_SYNC_FAULT:-}"
# The build's own count of CTest cases, against the list the guest gets.
built=$(ctest --test-dir "$arm" -N | sed -n 's/^Total Tests: //p')
listed=$(grep -c $'\tctest\t' "$work/cases.tsv" || true)
[[ $built == "$listed" ]] || die "the build has ${built:-no} CTest cases, the guest's list $listed"
(cd "$work/tree" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) \
  >"$work/initramfs.cpio"
say "initramfs: $(du -m "$work/initramfs.cpio" | cut -f1) MiB"

# --- Boot ----------------------------------------------------------------------
console=$work/console.log
: >"$console"
say "booting $(basename "$vmlinuz") (guest time limit ${limit}s)"
timeout --kill-after=10 "$limit" qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -m 1024 \
  -nographic -nic none -no-reboot \
  -kernel "$vmlinuz" -initrd "$work/initramfs.cpio" \
  -append "console=ttyAMA0 rdinit=/init panic=-1 quiet" </dev/null >"$console" 2>&1 &
qemu=$!
waited=0
until grep -q '@@ARMK booted' "$console"; do
  if ! kill -0 "$qemu" 2>/dev/null || ((waited >= boot_limit)); then
    kill "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    tail -n 30 "$console"
    die "the ARM kernel did not boot within ${boot_limit}s"
  fi
  sleep 1
  waited=$((waited + 1))
done
say "guest booted; running the cases"
set +e
wait "$qemu"
qemu_status=$?
set -e
if ((qemu_status == 124 || qemu_status == 137)); then
  echo "arm-kernel: the guest ran out of its ${limit}s"
fi
say "guest ended (qemu exit $qemu_status)"
python3 "$here/check_console.py" --cases "$work/cases.tsv" --console "$console" \
  --summary-file "$work/ctest.log"
