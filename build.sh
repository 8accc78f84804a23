#!/usr/bin/env bash
# Set-up, build, demo and tests on Debian 12.
#   ./build.sh run    install what is missing, build, start hartcon in build/demo
#   ./build.sh test   install what is missing, check whitespace, build with warnings as errors and run
#                     every test (plain, under AddressSanitizer+UBSan, under ThreadSanitizer), then
#                     run each fuzz target for HARTCON_FUZZ_SECONDS (default 30) in a clang build
#   ./build.sh bench  install what is missing, build in build-bench and run every benchmark, each
#                     figure beside its target (some minutes)
#   ./build.sh package  install what is missing, build the Debian package build-package/hartcon_*.deb
set -euo pipefail
cd "$(dirname "$0")"

# locales and libc-l10n: the tests make Russian locales with localedef and
# read the C library's Russian messages through them. clang 16 with its
# libFuzzer runtime for the fuzz targets: Debian 12's default clang 14 crashes
# on a std::string initialised from one of our "..."_ansi literals.
PACKAGES=(g++ clang-16 libclang-rt-16-dev cmake ninja-build pkg-config libxml2-dev libreadline-dev
          libgtest-dev libgmock-dev libbenchmark-dev locales libc-l10n scdoc)
# For the Debian package and its check: dpkg-shlibdeps (dpkg-dev, with file)
# for its dependencies, lintian, man for the man pages.
PACKAGE_TOOLS=(dpkg-dev file lintian man-db)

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

# run_sanitized DIR [ctest options...]: the sanitizers write their reports to
# DIR/sanitizer-reports (the caller points log_path there), so that a report
# from a program a test starts, such as hartcon under the end-to-end tests,
# fails the run even where the test does not look at its exit status.
run_sanitized() {
    local dir=$1; shift
    local status=0
    run_tests "$dir" "$@" || status=$?
    if compgen -G "$dir/sanitizer-reports/*" >/dev/null; then
        cat "$dir"/sanitizer-reports/*
        echo "Sanitizer reports above (in $dir/sanitizer-reports)" >&2
        status=1
    fi
    return "$status"
}

reports_in() {
    rm -rf "$1/sanitizer-reports"
    mkdir -p "$1/sanitizer-reports"
    echo "$PWD/$1/sanitizer-reports"
}

# Builds the Debian package in build-package, with Debian's hardening flags,
# and names it.
build_package() {
    local dir=build-package
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    configure "$dir" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DHARTCON_TESTS=OFF -DHARTCON_WERROR=OFF \
        -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
    cmake --build "$dir" -j "$(jobs)"
    rm -f "$dir"/hartcon_*.deb
    (cd "$dir" && cpack -G DEB >/dev/null)
    echo "Package: $(ls "$dir"/hartcon_*.deb)"
}

# Runs every benchmark program; each prints its figures beside their targets
# and ends with status 2 when one is missed. All run, whatever the others did.
run_benchmarks() {
    local dir=$1 missed=() b
    local programs=(bench/protocol_load_bench bench/serial/serial_bench bench/exchange/exchange_bench
                    bench/line/line_bench bench/hartip/hartip_bench bench/program/program_bench
                    bench/scan/scan_bench)
    echo "Benchmarks on $(nproc) cores, $(date '+%Y-%m-%d %H:%M')"
    for b in "${programs[@]}"; do
        echo
        echo "== $(basename "$b")"
        "$dir/$b" || missed+=("$(basename "$b")")
    done
    echo
    if ((${#missed[@]})); then
        echo "Missed a target or failed: ${missed[*]}"
        return 2
    fi
    echo "Every target met."
}

case "${1:-}" in
    run)
        ensure_packages
        configure build -DHARTCON_WERROR=OFF
        cmake --build build -j "$(jobs)" --target hartcon hart-sim
        shift
        exec bash tools/demo.sh build "$@"
        ;;
    test)
        PACKAGES+=("${PACKAGE_TOOLS[@]}")
        ensure_packages
        .ci/check-whitespace

        build build -DHARTCON_TESTS=ON -DHARTCON_WERROR=ON
        run_tests build -LE '^soak$'
        run_tests build -L '^soak$' --timeout 900

        build build-asan -DHARTCON_SANITIZE=address -DHARTCON_WERROR=ON
        logs=$(reports_in build-asan)
        ASAN_OPTIONS="detect_leaks=1 log_path=$logs/asan" \
            UBSAN_OPTIONS="print_stacktrace=1 log_path=$logs/ubsan" run_sanitized build-asan -LE '^soak$'

        # The threaded tests, and every exchange and end-to-end test (the
        # latter start the instrumented hartcon, which fails with 66 on a report).
        build build-tsan -DHARTCON_SANITIZE=thread -DHARTCON_WERROR=ON
        logs=$(reports_in build-tsan)
        TSAN_OPTIONS="halt_on_error=1 exitcode=66 log_path=$logs/tsan" \
            run_sanitized build-tsan -L '^(threads|exchange|e2e)$' -LE '^soak$'

        # clang builds everything too, so its warnings count as well.
        build build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DHARTCON_SANITIZE=fuzzer -DHARTCON_WERROR=ON
        run_tests build-fuzz -L '^fuzz$'

        # The package installed, used as a plain user and removed again.
        build_package
        bash packaging/check-package.sh build-package/hartcon_*.deb
        ;;
    package)
        PACKAGES+=("${PACKAGE_TOOLS[@]}")
        ensure_packages
        build_package
        ;;
    bench)
        ensure_packages
        build build-bench -DHARTCON_TESTS=OFF -DHARTCON_BENCH=ON
        run_benchmarks build-bench
        ;;
    *)
        sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac
