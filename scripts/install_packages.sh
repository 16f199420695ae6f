#!/usr/bin/env bash
# Installs the Debian packages that the build and every stage of
# scripts/test.sh need, where missing (Debian 12, as root; the test command
# runs it first). The ARM guest's own armhf packages are not installed here:
# tests/arm_kernel/run_arm_kernel.sh downloads and unpacks them.
#
#   scripts/install_packages.sh
set -euo pipefail
packages=(
  cmake make g++ pkg-config libgtest-dev
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
  clang clang-tidy clang-format libclang-rt-14-dev
  python3 strace util-linux procps
  busybox mandoc systemd doxygen iproute2 debianutils
  qemu-system-arm cpio abigail-tools
  systemd-container debootstrap
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
