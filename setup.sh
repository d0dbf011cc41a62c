#!/usr/bin/env bash
# Installs what the project needs (Debian/Ubuntu) and builds it in build/.
# Sourced by run.sh and test.sh.
set -euo pipefail

KESTREL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Another build directory and cmake options for this build (the options of
# the build's own are reset otherwise), e.g. a sanitizer build:
#   KESTREL_BUILD=$PWD/build-san KESTREL_CMAKE_ARGS=-DKESTREL_SANITIZE=address,undefined ./test.sh
KESTREL_BUILD="${KESTREL_BUILD:-$KESTREL_ROOT/build}"
read -r -a kestrel_cmake_args <<< "${KESTREL_CMAKE_ARGS:-}"

kestrel_packages=(
  cmake g++ make pkg-config
  groff-base dpkg-dev
  ocl-icd-opencl-dev opencl-headers pocl-opencl-icd clinfo
  oclgrind
  libboinc-app-dev boinc-client
  libgtest-dev libgmock-dev libbenchmark-dev
  primesieve libprimesieve-dev
  clang libclang-rt-dev
)

kestrel_install_packages() {
  local missing=()
  for p in "${kestrel_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

kestrel_build() {
  cmake -S "$KESTREL_ROOT" -B "$KESTREL_BUILD" -DCMAKE_BUILD_TYPE=Release \
    -DKESTREL_WERROR=OFF -DKESTREL_SANITIZE= "${kestrel_cmake_args[@]}" >/dev/null
  cmake --build "$KESTREL_BUILD" -j "$(nproc)"
}

kestrel_install_packages
kestrel_build
