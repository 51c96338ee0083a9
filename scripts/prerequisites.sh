# Sourced by scripts/main.sh and scripts/test.sh: each says what it needs,
# then installs what is missing, as root with apt-get (Debian 12), or stops
# at once and prints the command that would do it.
#
#   needs PACKAGE COMMAND...   PACKAGE is missing unless COMMAND succeeds
#   install_missing            installs them all (after one apt-get update)

missing_packages=()

needs() {
  local package=$1
  shift
  if ! "$@" >/dev/null 2>&1; then
    missing_packages+=("$package")
  fi
}

has_command() { command -v "$1"; }
has_file() { [ -e "$1" ]; }
# Debian's own interpreter: the first python3 on PATH may be another one.
# Isolated (-I: no current directory, PYTHONPATH or user site on sys.path)
# and from /, so that a folder of the module's name where the script was run
# cannot pass for it: the build/ folder main.sh makes imports as a namespace
# package "build", and python3-build would never be installed.
has_python_module() { [ -x /usr/bin/python3 ] && (cd / && /usr/bin/python3 -I -c "import $1"); }
has_asan_runtime() { compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.asan-x86_64.a'; }

install_missing() {
  if [ ${#missing_packages[@]} -eq 0 ]; then
    return 0
  fi
  local list="${missing_packages[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "$(basename "$0"): missing Debian packages: $list" >&2
    echo "install them as root, then run this again:" >&2
    echo "  apt-get update && apt-get install -y $list" >&2
    exit 1
  fi
  echo "== installing the missing Debian packages: $list"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing_packages[@]}"
  missing_packages=()
}

# What building the library and the examples takes.
needs_build_tools() {
  needs cmake has_command cmake
  needs ninja-build has_command ninja
  needs g++ has_command g++
  # CMake finds the decompressors behind compressed files with pkg-config.
  needs pkg-config has_command pkg-config
  needs zlib1g-dev has_file /usr/include/zlib.h
  needs libdeflate-dev has_file /usr/include/libdeflate.h
  needs libzstd-dev has_file /usr/include/zstd.h
}

# What the compressed-file benchmark compares against (bench/compressed.sh).
needs_compression_tools() {
  needs gzip has_command gzip
  needs pigz has_command pigz
  needs isal has_command igzip
  needs tabix has_command bgzip
  needs zstd has_command pzstd
}
