#!/usr/bin/env bash
# Installs the build into a temporary prefix and proves that the install works on its own:
# sonames and relative run paths, the installed programs finding the installed plug-in, host
# libraries and test signatures (also after the whole prefix moved), and the CMake package
# building the example plug-in, which the installed qvhost then loads and runs, and the example
# host, which loads and calls the installed plug-in.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CXX GENERATOR CXX_FLAGS SHARED_LINKER_FLAGS
set -euo pipefail
build=$1 source=$2 cxx=$3 generator=$4 cxx_flags=$5 link_flags=$6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset LD_LIBRARY_PATH QVHOST_PLUGIN QVMAIL_PLUGIN

prefix=$work/first/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"; fail "cmake --install"; }

# The folders GNUInstallDirs gives this build (lib, or lib/<multiarch> under /usr).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
plugins=$prefix/$libdir/qvsubject
for file in bin/qvhost bin/qvmail "$libdir/qvsubject/libsubject_plugin.so" \
            "$libdir/qvsubject/libqvmailcommands.so" \
            "$libdir/qvsubject/libqvcp.so.1" "$libdir/qvsubject/libqvtrace.so.1" \
            "$libdir/qvsubject/libqvparamhelper.a" "$libdir/cmake/qvsubject/qvsubjectConfig.cmake" \
            "$libdir/cmake/qvsubject/qvsubjectConfigVersion.cmake" \
            include/qvsubject/host/qvpar.h include/qvsubject/paramhelper/paramhelper.h \
            include/qvsubject/capture/failure_capture.h include/qvsubject/plugin/subject_plugin.h \
            share/qvmail/test-signatures/qvmail-test.ndb \
            etc/qvmail/qvmail.conf lib/systemd/system/qvmail-milter.service; do
  [[ -e "$prefix/$file" ]] || fail "not installed: $file"
done
[[ ! -e "$prefix/include/qvsubject/paramhelper/internal.h" ]] || fail "a private header is installed"

dynamic() { readelf -d "$1" | sed -n "s/.*($2).*\[\(.*\)\]/\1/p"; }
# Configures and builds the example `$1` of examples/ in $work/$2 against the moved install, by
# its own CMakeLists.txt, with the link flags under `$3` (SHARED or EXE); says which failed.
build_example() {
  cmake -S "$source/examples/$1" -B "$work/$2" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
    -DCMAKE_${3}_LINKER_FLAGS="$link_flags" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/$2.log" 2>&1 || { cat "$work/$2.log"; fail "configuring the example $1"; }
  cmake --build "$work/$2" >>"$work/$2.log" 2>&1 || { cat "$work/$2.log"; fail "building the example $1"; }
}
[[ $(dynamic "$plugins/libqvcp.so.1" SONAME) == libqvcp.so.1 ]] || fail "libqvcp's soname"
[[ $(dynamic "$plugins/libqvtrace.so.1" SONAME) == libqvtrace.so.1 ]] || fail "libqvtrace's soname"
expected_runpath="\$ORIGIN/../$libdir/qvsubject"
for program in qvhost qvmail; do
  runpath=$(dynamic "$prefix/bin/$program" RUNPATH)
  [[ $runpath == "$expected_runpath" ]] || fail "$program's run path is '$runpath', not '$expected_runpath'"
done
[[ $(dynamic "$plugins/libsubject_plugin.so" RUNPATH) == "\$ORIGIN" ]] || fail "the plug-in's run path"
[[ $(dynamic "$plugins/libqvmailcommands.so" RUNPATH) == "\$ORIGIN" ]] || fail "qvmail's commands library's run path"

# The installed programs, moved with their whole prefix: nothing may point back at the build or
# at where the install was made.
mv "$work/first" "$work/moved"
prefix=$work/moved/prefix
plugins=$prefix/$libdir/qvsubject
cd "$work"

"$prefix/bin/qvhost" run "$source/examples/infected.json" --out "$work/infected.json" \
  2>"$work/qvhost.err" || { cat "$work/qvhost.err"; fail "the installed qvhost with its plug-in"; }
grep -q '"SUBJECT": "<Message is infected>:<Your invoice>"' "$work/infected.json" || fail "the installed plug-in did not tag the subject"

python3 "$source/scripts/mail-samples.py" render "$source/examples/mail/infected-attachment.eml" \
  --into "$work/samples"
# A batch of one, rewritten in place: a batch says which signatures it runs with (the filter
# form, run once per message, does not).
cp "$work/samples/infected-attachment.eml" "$work/scanned.eml"
"$prefix/bin/qvmail" scan --no-trace "$work/scanned.eml" \
  2>"$work/qvmail.err" || { cat "$work/qvmail.err"; fail "the installed qvmail"; }
grep -q "only the project's test signatures are loaded ($prefix/share/qvmail/test-signatures)" \
  "$work/qvmail.err" || { cat "$work/qvmail.err"; fail "the installed test signatures not used"; }
grep -q '^Subject: <Message is infected>:' "$work/scanned.eml" || fail "the installed qvmail did not tag the subject"

# The example plug-in, built against the moved install by its own CMakeLists.txt.
build_example plugin example SHARED
grep -q "$prefix/include/qvsubject" "$work/example/compile_commands.json" 2>/dev/null ||
  grep -rq -- "-isystem $prefix/include/qvsubject\|-I$prefix/include/qvsubject" "$work/example" ||
  fail "the example did not compile against the install's headers"

"$prefix/bin/qvhost" run "$source/examples/several-parts.json" --command COUNT_PARTS \
  --plugin "$work/example/libexample_plugin.so" --out "$work/counted.json" 2>"$work/example.err" ||
  { cat "$work/example.err"; fail "the installed qvhost with the example plug-in"; }
parts=$(sed -n 's/.*"NumParts": \([0-9]*\).*/\1/p' "$source/examples/several-parts.json")
grep -q "\"SUBJECT\": \"\[$parts parts\] " "$work/counted.json" || {
  cat "$work/counted.json"; fail "the example plug-in did not change the subject"; }
grep -q '"ParametersChanged": true' "$work/counted.json" || fail "the example did not flag the change"
grep -q "Example_Plugin: Counted $parts parts" "$work/example.err" || {
  cat "$work/example.err"; fail "the example's trace line"; }

# The example host, built against the moved install by its own CMakeLists.txt, loads the
# installed plug-in through its entry points' header and calls it on a tree of its own making.
build_example host example-host EXE
"$work/example-host/example_host" "$plugins/libsubject_plugin.so" >"$work/example-host.out" \
  2>"$work/example-host.err" || { cat "$work/example-host.err"; fail "the example host's call"; }
[[ $(cat "$work/example-host.out") == $'result 100\nsubject <Message is infected>:<Lunch>' ]] || {
  cat "$work/example-host.out"; fail "the example host did not see the subject rewritten"; }

# The version file: a later major version is refused.
mkdir -p "$work/too-new"
printf 'cmake_minimum_required(VERSION 3.21)\nproject(too_new LANGUAGES CXX)\nfind_package(qvsubject 2 CONFIG REQUIRED)\n' \
  >"$work/too-new/CMakeLists.txt"
if cmake -S "$work/too-new" -B "$work/too-new/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
  fail "find_package(qvsubject 2) accepted version 1"
fi
echo "install: 1 passed, 0 failed"
