#!/usr/bin/env bash
# Builds what hartcon.exe links besides the compiler's own libraries, once,
# into a cache folder: libxml2 from Debian's source package (Debian has no
# MinGW build of it) and GoogleTest from /usr/src/googletest, both static.
#   tools/windows/deps.sh CACHE    prints nothing; CACHE/prefix then holds them
# A finished build leaves CACHE/prefix/.done; delete CACHE to build again.
set -euo pipefail
cache=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
toolchain=$here/mingw-toolchain.cmake
prefix=$cache/prefix
[ -f "$prefix/.done" ] && exit 0
jobs=${HARTCON_JOBS:-$(nproc)}
rm -rf "$cache"
mkdir -p "$cache/src" "$prefix"

# The source through a private apt configuration: a deb-src entry for the
# Debian archive this machine already uses, and nothing under /etc touched.
archive=$(sed -n 's/^URIs:[[:space:]]*\(.*debian\/*\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null |
          head -n1)
archive=${archive:-http://deb.debian.org/debian}
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
apt=$cache/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts"
echo "deb-src $archive $suite main" >"$apt/sources.list"
aptopts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
         -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")
apt-get -qq "${aptopts[@]}" update
(cd "$cache/src" && apt-get -qq "${aptopts[@]}" source --download-only libxml2 >/dev/null &&
    dpkg-source -q -x libxml2_*.dsc libxml2 2>&1 | { grep -v "^gpgv:\|^dpkg-source: warning: .*signature" || true; })

# No iconv on Windows: the program registers its own Windows-1251 decoder.
# Everything the program does not use is left out.
cmake -S "$cache/src/libxml2" -B "$cache/libxml2-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_LZMA=OFF -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_PYTHON=OFF \
    -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_HTTP=OFF -DLIBXML2_WITH_FTP=OFF \
    -DLIBXML2_WITH_MODULES=OFF -DLIBXML2_WITH_CATALOG=OFF -DLIBXML2_WITH_DOCB=OFF >/dev/null
cmake --build "$cache/libxml2-build" -j "$jobs" >/dev/null
cmake --install "$cache/libxml2-build" >/dev/null

cmake -S /usr/src/googletest -B "$cache/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF >/dev/null
cmake --build "$cache/gtest-build" -j "$jobs" >/dev/null
cmake --install "$cache/gtest-build" >/dev/null
touch "$prefix/.done"
