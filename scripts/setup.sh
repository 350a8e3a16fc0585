#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine, from Debian's packages, and
# cross-builds nghttp2 for MinGW from Debian's own source package. Idempotent and quick when
# everything is already there; needs no standard input.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=$root/.cache
exec </dev/null

packages=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev clang-format clang-tidy
  libboost-dev libnghttp2-dev libgtest-dev googletest
  g++-mingw-w64-x86-64-posix wine wine64
  python3 python3-pytest python3-h2 curl
  unicode-data nginx wrk nghttp2-client
  dpkg-dev debian-archive-keyring xz-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo -n)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# nghttp2 for the Windows build: Debian's source package of the same version as libnghttp2-dev.
deps=$cache/mingw-deps
version=$(dpkg-query -W -f='${Version}' libnghttp2-dev)
stamp=$deps/.nghttp2-$version
if [ ! -f "$stamp" ]; then
  echo "setup: cross-building nghttp2 $version for MinGW"
  src=$cache/src
  apt_dir=$cache/apt
  rm -rf "$src" && mkdir -p "$src" "$apt_dir/lists/partial" "$apt_dir/sources.list.d"
  cat >"$apt_dir/sources.list.d/debian-src.sources" <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://security.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
            -o "Dir::State::Lists=$apt_dir/lists" -o APT::Sandbox::User=root -o Debug::NoLocking=1)
  apt-get "${apt_opts[@]}" update -qq
  (cd "$src" && apt-get "${apt_opts[@]}" source -qq --download-only "nghttp2=$version" >/dev/null &&
     dpkg-source -x --no-check nghttp2_*.dsc nghttp2 >/dev/null)
  cmake -S "$src/nghttp2" -B "$src/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0 >/dev/null
  cmake --build "$src/build" >/dev/null
  cmake --install "$src/build" >/dev/null
  rm -rf "$src"
  touch "$stamp"
fi
echo "setup: ready"
