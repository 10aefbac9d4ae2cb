#!/usr/bin/env bash
# Installs what the arm64 cross build and its test run under qemu need: the cross toolchain, the arm64 libraries
# through Debian multiarch, and qemu-user-static. Kept apart from deps.sh so the ordinary build does not pay for
# them. Idempotent: does nothing when everything is present.
set -euo pipefail

# The libraries of deps.sh that the agent and its tests link, as arm64 packages (all Multi-Arch: same, so they sit
# beside the build machine's own).
ARM64_LIBS=(
  libyaml-cpp0.7 libpugixml-dev libre2-dev libcurl4-openssl-dev libcpp-httplib-dev libsodium-dev
  libserialport-dev libavformat-dev libavcodec-dev libavutil-dev libfmt-dev libpaho-mqttpp-dev libpaho-mqtt-dev
  libssl-dev libsystemd-dev libgtest-dev libgmock-dev
)
# Architecture-independent or host-side tools.
HOST_PKGS=(crossbuild-essential-arm64 qemu-user-static nlohmann-json3-dev libkainjow-mustache-dev)

# libyaml-cpp-dev is not Multi-Arch: same: installing its arm64 package would remove the build machine's. Its
# arm64 files are unpacked into a folder of their own instead, which the arm64 toolchain file points at.
YAML_SYSROOT=/opt/quorvex-arm64

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  need_update=1
fi

missing=()
for p in "${HOST_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
for p in "${ARM64_LIBS[@]}"; do
  dpkg-query -W -f='${Status}' "$p:arm64" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p:arm64")
done

export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps-arm64: installing ${missing[*]}"
  $SUDO apt-get update -qq
  # --no-remove: never trade a package of the build machine for its arm64 twin.
  $SUDO apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}"
fi

if [ ! -f "$YAML_SYSROOT/usr/lib/aarch64-linux-gnu/cmake/yaml-cpp/yaml-cpp-config.cmake" ]; then
  echo "deps-arm64: unpacking libyaml-cpp-dev:arm64 into $YAML_SYSROOT"
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq libyaml-cpp-dev:arm64 libyaml-cpp0.7:arm64)
  $SUDO mkdir -p "$YAML_SYSROOT"
  for deb in "$tmp"/*.deb; do $SUDO dpkg -x "$deb" "$YAML_SYSROOT"; done
  rm -rf "$tmp"
fi
