#!/usr/bin/env bash
# Installs the Debian packages TzSSH needs to build, test and demo. Idempotent and quiet
# when everything is already there.
set -euo pipefail
PACKAGES=(
  build-essential cmake pkg-config git
  libssh2-1-dev libssl-dev liburiparser-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client openssh-sftp-server
  python3 python3-asyncssh python3-paramiko dropbear-bin procps util-linux
  clang libclang-rt-14-dev
)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
