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
  # and WebKitGTK through tests/kit/browser/webkit_runner.py on its own X server.
  chromium firefox-esr xvfb python3-gi gir1.2-gtk-4.0 gir1.2-webkit-6.0
  libsystemd-dev dbus-daemon desktop-file-utils dpkg-dev lintian
  python3 librsvg2-bin zlib1g-dev
  # msgfmt and xgettext for the catalogues of the agent's texts; the locales
  # to run it in Brazilian Portuguese (made below).
  gettext locales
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

if [[ $(id -u) -ne 0 ]]; then
  sudo=sudo
else
  sudo=
fi

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  # Another apt run may hold the dpkg lock (unattended upgrades on a fresh
  # machine); wait for it instead of failing.
  lock=(-o DPkg::Lock::Timeout=900)
  $sudo apt-get "${lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The tests run the agent under pt_BR.UTF-8. The locale is enabled in
# /etc/locale.gen, so that a later locale-gen (an upgrade of `locales`) keeps
# it, and only what is missing is made; a machine that has it (locales-all,
# or the user's own) is left as it is.
if [[ "${1:-}" != fuzz ]] && ! locale -a 2>/dev/null | grep -qix 'pt_BR\.utf-\?8'; then
  echo "Making the locale pt_BR.UTF-8"
  if grep -qE '^[[:space:]]*#[[:space:]]*pt_BR\.UTF-8[[:space:]]+UTF-8' /etc/locale.gen 2>/dev/null; then
    $sudo sed -i -E 's/^[[:space:]]*#[[:space:]]*(pt_BR\.UTF-8[[:space:]]+UTF-8)/\1/' /etc/locale.gen
  elif ! grep -qE '^[[:space:]]*pt_BR\.UTF-8[[:space:]]+UTF-8' /etc/locale.gen 2>/dev/null; then
    echo "pt_BR.UTF-8 UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
  fi
  $sudo locale-gen --keep-existing >/dev/null
fi
