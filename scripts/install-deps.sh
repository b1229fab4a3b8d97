#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: it asks apt only
# when something is missing, so repeated runs cost a dpkg query and nothing more.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libmecab-dev mecab-ipadic-utf8 zip unzip
  libboost1.81-dev libboost-json1.81-dev
  libzip-dev zlib1g-dev libspdlog-dev libfmt-dev
  unicode-data
  clang libclang-rt-14-dev
  curl python3
  chromium nodejs
)

# Debian's npm conflicts with a Node.js build that ships its own npm (as
# NodeSource's does), so ask for the package only when the command is missing.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
