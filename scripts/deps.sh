#!/usr/bin/env bash
# Installs every Debian package the agent, its tests, benchmarks and the demo need (`scripts/deps.sh peers`: the
# optional peers of bench/peers.sh instead; `scripts/deps.sh fuzz`: clang for fuzz/run.sh instead).
# Idempotent: does nothing when everything is present; runs apt-get update once otherwise.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libyaml-cpp-dev nlohmann-json3-dev libpugixml-dev libre2-dev libcurl4-openssl-dev
  libcpp-httplib-dev libkainjow-mustache-dev libsodium-dev libserialport-dev
  libavformat-dev libavcodec-dev libavutil-dev libfmt-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev libsystemd-dev
  # real components started by the tests and the demo
  mosquitto mosquitto-clients ffmpeg openssl procps iproute2 tzdata
  # the clustered MQTT broker of the fleet tests and fleetsim (run as plain processes, never as a service)
  rabbitmq-server
  gstreamer1.0-tools gstreamer1.0-rtsp gir1.2-gst-rtsp-server-1.0 python3-gi python3-gst-1.0
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-libav
  # the packaging tests (systemd-analyze verify, file)
  systemd file
  # the web console's browser test (driven by playwright-core from npm; Node.js and npm come with the machine)
  chromium
)

# Optional: the peers that bench/peers.sh measures beside the agent (collectd, NUT's upsd and dummy-ups). Only
# `scripts/deps.sh peers` installs them; the tests do not need them.
PEER_PACKAGES=(collectd-core nut-server nut-client)
if [ "${1:-}" = peers ]; then
  PACKAGES=("${PEER_PACKAGES[@]}")
fi
# Optional: clang with libFuzzer and its sanitizer runtimes, for the coverage-guided search of fuzz/run.sh (the tests
# run the fuzz targets with the compiler of the rest).
if [ "${1:-}" = fuzz ]; then
  PACKAGES=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
