# The build trees of scripts/test and scripts/fuzz and their CMake options,
# in one place so that either script configures a tree as the other left it
# (a tree configured with other options rebuilds from scratch). Source it;
# bash only.
#
#   configure_tree build-asan "${asan_flags[@]}"

# Line tables (-g1) are all that a failure's backtrace or a sanitizer report
# needs; full debug information makes each compile and link a third slower.
# The unit tests run in the sanitizer tree; building them a second time
# here would cost a third of the run. Only the test programs the sanitizers
# cannot run are built here (vemrafs_tests ... ALWAYS). This tree is the
# one scripts/demo gives users: the default compiler (GCC). Its libraries
# keep batches of 8 sources: with GCC at -O2, batches of 16 cost as much
# CPU as the tree took with batches of 8 (24.2 against 24.0 minutes).
release_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
               -DVEMRAFS_BUILD_UNIT_TESTS=OFF)
# The sanitizer trees run the unit tests only (no end-to-end tests, no
# benchmarks); -O1 keeps them quick. clang compiles them in about two
# thirds of GCC's time, and builds the fuzz targets (libFuzzer) too.
# The libraries in batches of 32 sources: the instrumented code of the
# templates and inline functions that several sources share is generated
# once per batch, so fewer batches cost less CPU (vemrafs_core and
# vemrafs_model under ASan: 157 s at 8 sources, 135 s at 16; vemrafs_db's
# two batches of 16, 25 s, took 22 s as one). The test programs in batches
# of 16: at -O0 every source emits its own copy of each GoogleTest, fixture
# and standard library function it uses (two of vemrafs_smb_tests' batches,
# 13 s, took 11 s as one). These trees are built whole, behind the tests,
# so fewer parallel steps do not matter.
sanitizer_flags=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                 -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
                 -DVEMRAFS_UNITY_BATCH=16 -DVEMRAFS_LIBRARY_UNITY_BATCH=32
                 -DVEMRAFS_BUILD_BENCH=OFF -DVEMRAFS_BUILD_E2E=OFF -DVEMRAFS_BUILD_UNIT_TESTS=ON)
# AddressSanitizer and UndefinedBehaviorSanitizer: every unit test program,
# one process per program (an ASan process costs about a second to start
# and to check for leaks), and the fuzz targets.
asan_flags=("${sanitizer_flags[@]}" -DVEMRAFS_SANITIZE=ON -DVEMRAFS_TEST_PER_PROGRAM=ON -DVEMRAFS_FUZZ=ON)

# tree_compiler DIR: the C++ compiler DIR's cache names (empty: none yet).
tree_compiler() {
  [[ -f $1/CMakeCache.txt ]] || return 0
  sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt"
}

# configure_tree DIR CMAKE_OPTION...: configures DIR (quietly). A tree that
# was configured for another C++ compiler than the options name is
# configured afresh: CMake would otherwise keep the compiler it found first.
configure_tree() {
  local dir=$1; shift
  local option wanted="" found fresh=()
  for option; do
    [[ $option == -DCMAKE_CXX_COMPILER=* ]] && wanted=${option#*=}
  done
  found=$(tree_compiler "$dir")
  if [[ -n $wanted && -n $found ]] &&
     [[ $(readlink -f "$(command -v "$found" || echo "$found")") != $(readlink -f "$(command -v "$wanted" || echo "$wanted")") ]]; then
    echo "$dir: configured for $found, configuring afresh for $wanted"
    fresh=(--fresh)
  fi
  cmake "${fresh[@]}" -S . -B "$dir" -G Ninja "$@" >/dev/null
}
