#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test. Safe to run again:
# when everything is present it changes nothing and asks no package registry.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # lld: links the debug and sanitizer test programs much faster than GNU ld
  lld
  # libraries
  qt6-base-dev qt6-qpa-plugins libgl-dev nlohmann-json3-dev libspdlog-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev libasio-dev libdtl-dev libhttp-parser-dev
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxdamage-dev libpulse-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libavcodec-dev libavutil-dev libswscale-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev ffmpeg chromium coturn sox
  # the push server's shared store (libhiredis-dev) and the Redis server its tests start
  libhiredis-dev redis-server
  # the emulated link (tools/link_emulator, tests/support/emulated_link.sh)
  libnetfilter-queue-dev iptables iproute2
  # the plain GStreamer sender of the session benchmark (x264enc)
  gstreamer1.0-plugins-ugly
  # libFuzzer targets: clang with its fuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  # the Windows build and its tests: mingw-w64 compilers, wine, GoogleTest's sources
  g++-mingw-w64-x86-64-posix wine wine64 googletest
  # virtual display and sound server for widget, capture and end-to-end tests, a CJK font
  xvfb xauth xdotool x11-xserver-utils fonts-wqy-microhei fonts-noto-color-emoji pulseaudio pulseaudio-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
