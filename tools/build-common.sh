# Shared by the build scripts in tools/ (sourced, not run).
#   UPDATE_BUILD_ROOT  where the build trees go (default: build/ in the source tree):
#                      host/, armhf/, asan/, tsan/ (the test jobs) and
#                      relwithdebinfo/ (main job, benchmarks) beneath it
#   UPDATE_JOBS        parallel build jobs (default: all cores)
#   UPDATE_TEST_JOBS   parallel tests (default: three per build job, at least
#                      four): most end-to-end tests spend their time waiting on
#                      the product's own pauses, stalled servers and time
#                      limits, and take as long on two cores as on fifteen
#   UPDATE_NO_INSTALL  set to 1 to skip the package installs
#   UPDATE_TEST_TIMEOUT  default time limit of one test in seconds (default 600)

UPDATE_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
UPDATE_BUILD_ROOT=${UPDATE_BUILD_ROOT:-$UPDATE_SRC/build}
UPDATE_JOBS=${UPDATE_JOBS:-$(nproc)}
UPDATE_TEST_JOBS=${UPDATE_TEST_JOBS:-$((UPDATE_JOBS * 3 > 4 ? UPDATE_JOBS * 3 : 4))}
UPDATE_TEST_TIMEOUT=${UPDATE_TEST_TIMEOUT:-600}
HOST_DIR=$UPDATE_BUILD_ROOT/host
# The optimised tree of the main job and the benchmarks: a tree of its own, so
# that they and the test jobs never rebuild each other's objects.
OPT_DIR=$UPDATE_BUILD_ROOT/relwithdebinfo

# Ninja when there is one: it is quicker to start and to decide what is stale.
update_generator_args() {
    if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
        echo "-G Ninja"
    fi
}

# update_configure PRESET DIR [cmake options...]: configures (or refreshes)
# the tree DIR with the configure preset PRESET of CMakePresets.json, the one
# place where the trees' settings are defined; DIR and the options given here
# only say where the trees live.
update_configure() {
    local preset=$1 dir=$2
    shift 2
    local launcher=()
    # Several trees of the same sources: a compiler cache pays off when present.
    if command -v ccache >/dev/null 2>&1; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    # shellcheck disable=SC2046
    (cd "$UPDATE_SRC" && cmake --preset "$preset" -B "$dir" $(update_generator_args "$dir") \
        "${launcher[@]}" "$@")
}

# update_build DIR [targets...]
update_build() {
    local dir=$1
    shift
    local targets=()
    local t
    for t in "$@"; do
        targets+=(--target "$t")
    done
    cmake --build "$dir" -j "$UPDATE_JOBS" "${targets[@]}"
}

# update_ctest DIR [ctest options...]
update_ctest() {
    local dir=$1
    shift
    ctest --test-dir "$dir" -j "$UPDATE_TEST_JOBS" --output-on-failure \
        --timeout "$UPDATE_TEST_TIMEOUT" "$@"
}

update_install_deps() {
    if [ "${UPDATE_NO_INSTALL:-0}" != 1 ]; then
        sh "$UPDATE_SRC/tools/install-deps.sh"
        if [ "${1:-}" = armhf ]; then
            sh "$UPDATE_SRC/tools/install-armhf-deps.sh"
        fi
    fi
}

# The plain host tree: the reference build, and the home of the host tools
# that the armhf and sanitizer trees take (UPDATE_HOST_BUILD_DIR).
update_configure_host() {
    update_configure host "$HOST_DIR"
}

# The main job's and the benchmarks' tree (optimised, with debug information).
update_configure_opt() {
    update_configure relwithdebinfo "$OPT_DIR"
}
