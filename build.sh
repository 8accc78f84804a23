#!/usr/bin/env bash
# Set-up, build, demo and tests on Debian 12.
#   ./build.sh run    install what is missing, build, start hartcon in build/demo
#   ./build.sh test   install what is missing, build and run every test
#                     (plain, then under AddressSanitizer+UBSan, then ThreadSanitizer)
set -euo pipefail
cd "$(dirname "$0")"

# locales and libc-l10n: the tests make Russian locales with localedef and
# read the C library's Russian messages through them.
PACKAGES=(g++ cmake ninja-build pkg-config libxml2-dev libreadline-dev
          libgtest-dev libgmock-dev libbenchmark-dev locales libc-l10n)

ensure_packages() {
    local missing=() p
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo=sudo
        echo "Installing: ${missing[*]}"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
    fi
}

jobs() { nproc 2>/dev/null || echo 2; }

# configure DIR [cmake options...]
configure() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# build DIR [cmake options...]: configure and build everything
build() {
    configure "$@"
    cmake --build "$1" -j "$(jobs)"
}

run_tests() {
    local dir=$1; shift
    ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$(jobs)" "$@"
}

case "${1:-}" in
    run)
        ensure_packages
        configure build
        cmake --build build -j "$(jobs)" --target hartcon hart-sim
        shift
        exec bash tools/demo.sh build "$@"
        ;;
    test)
        ensure_packages
        build build -DHARTCON_TESTS=ON
        run_tests build -LE soak
        run_tests build -L soak --timeout 900
        build build-asan -DHARTCON_SANITIZE=address
        ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan -LE soak
        build build-tsan -DHARTCON_SANITIZE=thread
        TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -L threads -LE soak
        ;;
    *)
        sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac
