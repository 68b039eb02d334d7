#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Quarn.
set -euo pipefail
pkgs=(build-essential cmake pkg-config libssl-dev libpam0g-dev libcrypt-dev libnsl-dev
      libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
      python3 python3-pytest curl wget apache2-utils dnsmasq-base bind9-dnsutils nginx-light
      procps iproute2 netbase strace)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${missing[@]}"
fi
