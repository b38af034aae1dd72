# shellcheck shell=bash
# Sourced by the build scripts: compile through ccache when it is installed.
# The cache lives in ~/.ccache, which CI keeps between runs; paths are hashed
# relative to the checkout, so a fresh clone in another folder still hits.
#   cmake ... $(ccache_cmake_args)
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_DIR="${CCACHE_DIR:-$HOME/.ccache}"
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
    export CCACHE_NOHASHDIR=1
    export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
fi

ccache_cmake_args() {
    if command -v ccache >/dev/null 2>&1; then
        echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
    fi
}
