# Shared by tests/fuzz/run.sh and bench/fuzz.sh: builds the fuzz targets and runs one of them.
# Source it from the repository root.

FUZZ_BUILD=${FUZZ_BUILD:-build/fuzz}

# clang++-19, else the newest clang++-N whose libFuzzer is installed (as scripts/install-deps.sh
# chooses).
fuzz_compiler() {
    local v
    for v in 19 $(ls /usr/lib | sed -n 's/^llvm-\([0-9]*\)$/\1/p' | sort -rn); do
        if command -v "clang++-$v" >/dev/null && compgen -G "/usr/lib/llvm-$v/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
            echo "clang++-$v"
            return
        fi
    done
}

# Configures and builds the clang build of the targets, then makes the generated seeds.
fuzz_build() {
    local cxx=${FUZZ_CXX:-$(fuzz_compiler)}
    if [[ -z $cxx ]] || ! command -v "$cxx" >/dev/null; then
        echo "fuzz: no clang with libFuzzer found (scripts/install-deps.sh test installs clang-19," \
             "libfuzzer-19-dev and libclang-rt-19-dev)" >&2
        return 1
    fi
    local launcher=()
    if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
    cmake -S tests/fuzz -B "$FUZZ_BUILD" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" >/dev/null
    cmake --build "$FUZZ_BUILD"
    rm -rf "$FUZZ_BUILD/seeds"
    "$FUZZ_BUILD/make_seeds" "$FUZZ_BUILD/seeds"
}

# Sanitizer reports with file and line: llvm-symbolizer when there is one, else addr2line.
fuzz_env() {
    local symbolizer
    symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
    [[ -z $symbolizer ]] && symbolizer=$(compgen -G "/usr/lib/llvm-*/bin/llvm-symbolizer" | sort -V | tail -1 || true)
    [[ -z $symbolizer ]] && symbolizer=$(command -v addr2line || true)
    # A small quarantine: the targets free what they allocate at once, and fresh pages for every
    # input cost more than the checks themselves.
    export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_string_checks=1:quarantine_size_mb=16${symbolizer:+:external_symbolizer_path=$symbolizer}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
}

fuzz_targets() { cat "$FUZZ_BUILD/targets.txt"; }

# fuzz_run <target> <working corpus dir> <libFuzzer options...>
# Runs the target from its working corpus and its seeds; crashes land in $FUZZ_BUILD/artifacts/.
# The output goes to $FUZZ_BUILD/logs/<target>.log; the status is the target's.
fuzz_run() {
    local target=$1 corpus=$2
    shift 2
    local seeds=()
    for d in "tests/fuzz/$target" "$FUZZ_BUILD/seeds/$target"; do [[ -d $d ]] && seeds+=("$d"); done
    local dict=()
    [[ -f tests/fuzz/$target.dict ]] && dict=(-dict="tests/fuzz/$target.dict")
    mkdir -p "$corpus" "$FUZZ_BUILD/artifacts" "$FUZZ_BUILD/logs"
    "$FUZZ_BUILD/fuzz_$target" "${dict[@]}" -max_len=4096 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$FUZZ_BUILD/artifacts/$target-" "$@" "$corpus" "${seeds[@]}" \
        >"$FUZZ_BUILD/logs/$target.log" 2>&1
}
