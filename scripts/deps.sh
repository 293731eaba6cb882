#!/usr/bin/env bash
# Installs the Debian packages the agent and its tests need, and only those that
# are missing. Safe to run again; silent when everything is present.
set -euo pipefail

packages=(
  g++ cmake make ninja-build lld pkg-config
  libboost-dev libcurl4-openssl-dev libssl-dev openssl ca-certificates
  libnss3-dev libnss3-tools libp11-kit-dev
  nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  softhsm2 lsof procps
  # The three browser engines the page suite runs in: Chromium, Firefox ESR,
  # and WebKitGTK through tests/browser/webkit_runner.py on its own X server.
  chromium firefox-esr xvfb python3-gi gir1.2-gtk-4.0 gir1.2-webkit-6.0
  libsystemd-dev dbus-daemon desktop-file-utils dpkg-dev lintian
  python3 librsvg2-bin zlib1g-dev
)

# `deps.sh fuzz`: what the fuzz targets are built with instead.
if [[ "${1:-}" == fuzz ]]; then
  packages=(clang-16 libclang-rt-16-dev libfuzzer-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  sudo=sudo
else
  sudo=
fi
echo "Installing: ${missing[*]}"
# Another apt run may hold the dpkg lock (unattended upgrades on a fresh
# machine); wait for it instead of failing.
lock=(-o DPkg::Lock::Timeout=900)
$sudo apt-get "${lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
