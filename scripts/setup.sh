#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine, from Debian's packages.
#   scripts/setup.sh         everything the test command needs, nghttp2 cross-built for MinGW
#                            from Debian's own source package included
#   scripts/setup.sh linux   only what building and running the Linux helper needs
# Idempotent and quick when everything is already there; needs no standard input.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=$root/.cache
mode=${1:-all}
exec </dev/null

linux_packages=(build-essential cmake ninja-build ccache pkg-config libboost-dev libnghttp2-dev curl)
test_packages=(
  clang libclang-rt-14-dev clang-format clang-tidy libgtest-dev googletest
  g++-mingw-w64-x86-64-posix wine wine64
  python3 python3-pytest python3-h2
  unicode-data nginx wrk nghttp2-client
  dpkg-dev xz-utils
  wixl
)
case $mode in
  linux) packages=("${linux_packages[@]}") ;;
  all) packages=("${linux_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: setup.sh [all|linux]" >&2
    exit 2
    ;;
esac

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

# The machine's own package sources (its mirror or proxy, its keys), as source-package entries:
# every enabled "deb" entry of the one-line and the deb822 formats, repeated as "deb-src".
derive_source_entries() {
  local out=$1 list parts f
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
  : >"$out/machine.list"
  : >"$out/machine.sources"
  for f in "$list" "$parts"*.list; do
    [ -f "$f" ] || continue
    awk '/^[ \t]*deb[ \t]/ { sub(/deb/, "deb-src"); print }' "$f" >>"$out/machine.list"
  done
  for f in "$parts"*.sources; do
    [ -f "$f" ] || continue
    # Stanzas end at an empty line; a line that starts with white space continues the field
    # above it (a key written inline in Signed-By, say); field names ignore case.
    awk '
      function flush() {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) !~ /^[ \t]*no[ \t]*$/)
          printf "Types: deb-src\n%s\n", fields
        types = ""; enabled = ""; fields = ""; keep = 0
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { if (keep) fields = fields $0 "\n"; next }
      {
        name = tolower(substr($0, 1, index($0, ":") - 1)); value = substr($0, index($0, ":") + 1)
        keep = 0
        if (name == "types") types = value
        else if (name == "enabled") enabled = value
        else { keep = 1; fields = fields $0 "\n" }
      }
      END { flush() }' "$f" >>"$out/machine.sources"
  done
  if [ ! -s "$out/machine.list" ] && [ ! -s "$out/machine.sources" ]; then
    echo "setup: no deb entries in this machine's apt sources ($list, ${parts}*)" >&2
    return 1
  fi
}

# nghttp2 for the Windows build: Debian's source package of the same version as libnghttp2-dev.
deps=$cache/mingw-deps
version=$(dpkg-query -W -f='${Version}' libnghttp2-dev)
stamp=$deps/.nghttp2-$version
if [ "$mode" = all ] && [ ! -f "$stamp" ]; then
  echo "setup: cross-building nghttp2 $version for MinGW"
  src=$cache/src
  apt_dir=$cache/apt
  rm -rf "$src" "$apt_dir/sources.list.d"
  mkdir -p "$src" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  derive_source_entries "$apt_dir/sources.list.d"
  apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
            -o APT::Sandbox::User=root -o Debug::NoLocking=1)
  # A source without source packages (a third-party repository, say) only warns here; the
  # download below says so if no source offers nghttp2.
  apt-get "${apt_opts[@]}" update -qq || echo "setup: some package sources could not be read" >&2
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
