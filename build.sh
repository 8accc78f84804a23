#!/usr/bin/env bash
# Set-up, build, demo and tests on Debian 12.
#   ./build.sh run    install what is missing, build, start hartcon in build/demo
#   ./build.sh test   install what is missing, check whitespace, build with warnings as errors and run
#                     every test (plain, under AddressSanitizer+UBSan, under ThreadSanitizer), then
#                     run each fuzz target for HARTCON_FUZZ_SECONDS (default 30) in a clang build,
#                     then the Windows gate (the cross-build, its tests and hartcon.exe under wine)
#                     and the package gate (the .deb built, installed, used as a plain user, purged)
#   ./build.sh test GATE...  the same for the named gates alone: whitespace plain soak asan tsan
#                     fuzz windows package (HARTCON_JOBS sets the job count, one a core by default)
#   ./build.sh bench  install what is missing, build in build-bench (and hartcon.exe for the wine
#                     benchmark) and run every benchmark, each figure beside its target (some minutes)
#   ./build.sh package  install what is missing, build the Debian package build-package/hartcon_*.deb
#   ./build.sh windows install what is missing, cross-build hartcon.exe for 64-bit Windows into
#                     build-windows/hartcon (beside a copy of Protocol.xml)
set -euo pipefail
cd "$(dirname "$0")"

# locales and libc-l10n: the tests make Russian locales with localedef and
# read the C library's Russian messages through them. clang 16 with its
# libFuzzer runtime for the fuzz targets: Debian 12's default clang 14 crashes
# on a std::string initialised from one of our "..."_ansi literals.
PACKAGES=(g++ clang-16 libclang-rt-16-dev cmake ninja-build pkg-config libxml2-dev libreadline-dev
          libgtest-dev libgmock-dev libbenchmark-dev locales libc-l10n scdoc libssl-dev)
# For the Debian package and its check: dpkg-shlibdeps (dpkg-dev, with file)
# for its dependencies, lintian, man for the man pages.
PACKAGE_TOOLS=(dpkg-dev file lintian man-db)
# The Windows build: MinGW-w64 with the posix thread model (its libstdc++ has
# std::thread and std::mutex), wine to run the result, dpkg-dev to unpack
# libxml2's Debian source.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev)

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

# How many jobs a build or a test run takes: HARTCON_JOBS, or one a core.
build_jobs() { echo "${HARTCON_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# configure DIR [cmake options...]
configure() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# build DIR [cmake options...]: configure and build everything
build() {
    configure "$@"
    cmake --build "$1" -j "$(build_jobs)"
}

run_tests() {
    local dir=$1; shift
    ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$(build_jobs)" "$@"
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
    cmake --build "$dir" -j "$(build_jobs)"
    rm -f "$dir"/hartcon_*.deb
    (cd "$dir" && cpack -G DEB >/dev/null)
    echo "Package: $(ls "$dir"/hartcon_*.deb)"
}

# Runs every benchmark program; each prints its figures beside their targets
# and ends with status 2 when one is missed. All run, whatever the others did.
run_benchmarks() {
    local dir=$1 missed=() b
    local programs=(bench/protocol_load_bench bench/serial/serial_bench bench/exchange/exchange_bench
                    bench/line/line_bench bench/loop/loop_bench bench/hartip/hartip_bench bench/program/program_bench
                    bench/scan/scan_bench bench/wine/wine_bench)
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

# windows_build TESTS WERROR: libxml2 and GoogleTest built once into
# build-windows/deps, then hartcon.exe (and with TESTS=ON its unit tests)
# cross-built in build-windows/build.
windows_build() {
    HARTCON_JOBS=$(build_jobs) tools/windows/deps.sh build-windows/deps
    cmake -S . -B build-windows/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/tools/windows/mingw-toolchain.cmake" \
        -DCMAKE_PREFIX_PATH="$PWD/build-windows/deps/prefix" -DCMAKE_CROSSCOMPILING_EMULATOR="$PWD/tools/windows/wine-run" \
        -DHARTCON_TESTS="$1" -DHARTCON_WERROR="$2" >/dev/null
    cmake --build build-windows/build -j "$(build_jobs)"
}

# The Windows gate: the cross-build with warnings as errors, its unit tests
# under wine, then hartcon.exe under wine against hart-sim (the wine-labelled
# tests of the Linux build in build/). The gate's own wine prefix maps COM1..4
# and COM12 to links in build-windows/ports, which the tests point at the simulators'
# terminals; its own wineserver is kept for the run and stopped at the end.
windows_gate() {
    windows_build ON ON
    local status=0
    wine_prefix
    run_tests build-windows/build || status=$?
    run_tests build -L '^wine$' || status=$?
    wineserver -k || true
    return "$status"
}

# The gate's own wine prefix, build-windows/wineprefix, whose COM1..4 and
# COM12 are links in build-windows/ports, with its own wineserver running;
# exports what the wine tests and the wine benchmark need to find them and
# the cross-built hartcon.exe.
wine_prefix() {
    local prefix=$PWD/build-windows/wineprefix ports=$PWD/build-windows/ports n
    export WINEPREFIX=$prefix WINEDEBUG=-all HARTCON_WINE_PORTS=$ports
    export HARTCON_WINDOWS_EXE=$PWD/build-windows/build/src/hartcon.exe
    mkdir -p "$prefix" "$ports"
    [ -f "$prefix/system.reg" ] || /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
    for n in 1 2 3 4 12; do
        /usr/lib/wine/wine64 reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /d "$ports/com$n" /f >/dev/null 2>&1
    done
    # The port mapping takes effect when the prefix's services next start.
    wineserver -k || true
    wineserver -w
    wineserver -p >/dev/null 2>&1
    /usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1
}

# The gates of `./build.sh test`, in the order they run; `./build.sh test GATE...`
# runs the named ones alone.
ALL_GATES=(whitespace plain soak asan tsan fuzz windows package)

# Runs the gates in the order given and stops at the first that fails. The
# soak waits on the line far more than it computes: where a gate follows it,
# the soak runs beside that gate, its output held back until both have ended,
# which takes its seven minutes off the whole run. Should the script end
# before then, the soak's processes end with it.
SOAK_PID=""
run_gates() {
    local soak_log=""
    trap 'if [[ -n $SOAK_PID ]]; then kill_tree "$SOAK_PID"; fi' EXIT
    while (($#)); do
        local g=$1; shift
        echo "== gate: $g"
        if [[ $g == soak && $# -gt 0 ]]; then
            build build -DHARTCON_TESTS=ON -DHARTCON_WERROR=ON
            soak_log=$(mktemp)
            run_soak >"$soak_log" 2>&1 &
            SOAK_PID=$!
            echo "(the soak runs beside the next gate; its output follows that gate's)"
            continue
        fi
        "gate_$g"
        if [[ -n $SOAK_PID ]]; then
            local soak_status=0
            wait "$SOAK_PID" || soak_status=$?
            SOAK_PID=""
            echo "== gate: soak (beside $g)"
            cat "$soak_log"
            rm -f "$soak_log"
            ((soak_status == 0)) || return "$soak_status"
        fi
    done
}
# Ends a process and everything it started: the parent first, so that it
# starts nothing more, then the children it had.
kill_tree() {
    local child children
    children=$(cat /proc/"$1"/task/*/children 2>/dev/null || true)
    kill "$1" 2>/dev/null || true
    for child in $children; do kill_tree "$child"; done
}

gate_whitespace() { .ci/check-whitespace; }

gate_plain() {
    build build -DHARTCON_TESTS=ON -DHARTCON_WERROR=ON
    run_tests build -LE '^soak$'
}

gate_soak() {
    build build -DHARTCON_TESTS=ON -DHARTCON_WERROR=ON
    run_soak
}
run_soak() { run_tests build -L '^soak$' --timeout 900; }

gate_asan() {
    build build-asan -DHARTCON_SANITIZE=address -DHARTCON_WERROR=ON
    local logs
    logs=$(reports_in build-asan)
    ASAN_OPTIONS="detect_leaks=1 log_path=$logs/asan" \
        UBSAN_OPTIONS="print_stacktrace=1 log_path=$logs/ubsan" run_sanitized build-asan -LE '^soak$'
}

# The threaded tests, and every exchange and end-to-end test (the latter
# start the instrumented hartcon, which fails with 66 on a report).
gate_tsan() {
    build build-tsan -DHARTCON_SANITIZE=thread -DHARTCON_WERROR=ON
    local logs
    logs=$(reports_in build-tsan)
    TSAN_OPTIONS="halt_on_error=1 exitcode=66 log_path=$logs/tsan" \
        run_sanitized build-tsan -L '^(threads|exchange|e2e)$' -LE '^soak$'
}

# clang builds everything too, so its warnings count as well.
gate_fuzz() {
    build build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DHARTCON_SANITIZE=fuzzer -DHARTCON_WERROR=ON
    run_tests build-fuzz -L '^fuzz$'
}

# The Windows gate needs the plain build's wine-labelled tests.
gate_windows() {
    build build -DHARTCON_TESTS=ON -DHARTCON_WERROR=ON
    windows_gate
}

# The package installed, used as a plain user and removed again.
gate_package() {
    build_package
    bash packaging/check-package.sh build-package/hartcon_*.deb
}

case "${1:-}" in
    run)
        ensure_packages
        configure build -DHARTCON_WERROR=OFF
        cmake --build build -j "$(build_jobs)" --target hartcon hart-sim hart-scan
        shift
        exec bash tools/demo.sh build "$@"
        ;;
    test)
        shift
        gates=("$@")
        ((${#gates[@]})) || gates=("${ALL_GATES[@]}")
        for g in "${gates[@]}"; do
            case " ${ALL_GATES[*]} " in
                *" $g "*) ;;
                *) echo "Unknown gate: $g (the gates: ${ALL_GATES[*]})" >&2; exit 2 ;;
            esac
        done
        PACKAGES+=("${PACKAGE_TOOLS[@]}" "${WINDOWS_PACKAGES[@]}")
        ensure_packages
        run_gates "${gates[@]}"
        ;;
    package)
        PACKAGES+=("${PACKAGE_TOOLS[@]}")
        ensure_packages
        build_package
        ;;
    bench)
        # The wine benchmark runs the cross-built hartcon.exe in the Windows
        # gate's wine prefix.
        PACKAGES+=("${WINDOWS_PACKAGES[@]}")
        ensure_packages
        build build-bench -DHARTCON_TESTS=OFF -DHARTCON_BENCH=ON
        windows_build OFF OFF
        wine_prefix
        status=0
        run_benchmarks build-bench || status=$?
        wineserver -k || true
        exit "$status"
        ;;
    windows)
        PACKAGES+=("${WINDOWS_PACKAGES[@]}")
        ensure_packages
        windows_build OFF OFF
        mkdir -p build-windows/hartcon
        cp build-windows/build/src/hartcon.exe Protocol.xml build-windows/hartcon/
        x86_64-w64-mingw32-strip build-windows/hartcon/hartcon.exe  # the debug information stays behind
        echo "hartcon.exe and Protocol.xml are in build-windows/hartcon"
        ;;
    *)
        sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac
