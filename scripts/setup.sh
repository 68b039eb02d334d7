#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Quarn.
set -euo pipefail
pkgs=(build-essential cmake pkg-config libssl-dev libpam0g-dev libcrypt-dev libnsl-dev
      libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
      ccache python3 python3-pytest python3-pytest-xdist curl wget apache2-utils dnsmasq-base bind9-dnsutils nginx-light
      procps iproute2 netbase strace snmp faketime)
# The ident client's tests: a real ident service.
pkgs+=(oidentd)
# Test peers of the helper programs, installed without their recommended
# packages (a name-service cache daemon, NIS modules for the name service),
# which the tests do not need. The tests run the daemons in private
# namespaces of their own.
peers=(libpam-pwdfile rpcbind ypserv ypbind-mt)
# The SMB and winbind helpers' tests: a real domain controller and the
# hashes the tests compute on their own side.
pkgs+=(samba python3-pycryptodome)
# The Gopher gateway's tests: a real Gopher server, run on a tree of their own.
pkgs+=(pygopherd)
# The FTP gateway's test servers.
pkgs+=(vsftpd python3-pyftpdlib)
# The ICP tests: a decoder of the messages on the wire that is not ours.
pkgs+=(tshark)
# The CONNECT tunnel's parent-path test: a real forwarding proxy as the parent.
pkgs+=(tinyproxy)
# The churn benchmark's load generator (bench/churn_bench.sh).
pkgs+=(wrk)
missing=()
missing_peers=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
for p in "${peers[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing_peers+=("$p")
done
if [ $((${#missing[@]} + ${#missing_peers[@]})) -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  [ ${#missing[@]} -eq 0 ] || $SUDO apt-get install -y -q "${missing[@]}"
  [ ${#missing_peers[@]} -eq 0 ] || $SUDO apt-get install -y -q --no-install-recommends "${missing_peers[@]}"
fi
