# shellcheck shell=bash
# Sourced by scripts/fuzz and scripts/lib/sanitizer-tests (after common.sh and
# ccache.sh): the ASan + UBSan build and the sanitizers' run-time options.
#   configure_asan_tree <build dir> [cmake args...]
#   sanitizer_env <build dir> [log folder]
SUPPRESSIONS="$ROOT/scripts/lib/sanitizer-suppressions"

# The clang tree with AddressSanitizer + UndefinedBehaviorSanitizer, the fuzz
# targets and libFuzzer's coverage in every object. scripts/test configures
# build-asan here twice (the test suite, then scripts/fuzz in the same tree):
# one set of arguments keeps the second configure from rebuilding it all.
configure_asan_tree() {
    local dir="$1"; shift
    # shellcheck disable=SC2046
    configure_tree "$dir" "$@" $(ccache_cmake_args) \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
        -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
        -DZELVIK_SANITIZE=address,undefined -DZELVIK_BUILD_FUZZ=ON
}

# The run-time options: any finding stops the process with a non-zero status.
# With a log folder every process (tests and the programs they start) also
# writes its reports to <log folder>/<tool>.<pid>, so a report from a child
# process cannot get lost even when its parent ignores how it ended.
sanitizer_env() {
    local log_dir="${2:-}"
    local log_asan="" log_ubsan="" log_tsan=""
    if [ -n "$log_dir" ]; then
        rm -rf "$log_dir"
        mkdir -p "$log_dir"
        log_asan=":log_path=$log_dir/asan"
        log_ubsan=":log_path=$log_dir/ubsan"
        log_tsan=":log_path=$log_dir/tsan"
    fi
    local symbolizer=""
    for s in /usr/bin/llvm-symbolizer-14 /usr/bin/llvm-symbolizer; do
        if [ -x "$s" ]; then symbolizer="$s"; break; fi
    done
    [ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer" TSAN_SYMBOLIZER_PATH="$symbolizer"
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1${log_asan}"
    export LSAN_OPTIONS="suppressions=$SUPPRESSIONS/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$SUPPRESSIONS/ubsan.supp${log_ubsan}"
    # die_after_fork=0: QProcess starts its child in a way that makes TSan
    # take the parent for a forked child, which would then die at its next
    # thread start.
    export TSAN_OPTIONS="halt_on_error=1:die_after_fork=0:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$SUPPRESSIONS/tsan.supp:print_suppressions=0${log_tsan}"
}
