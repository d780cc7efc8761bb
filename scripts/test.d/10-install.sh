#!/usr/bin/env bash
# A new user's first steps, in a fresh clone of the commit checked out here (HEAD: changes not
# yet committed are not part of it). Runs the demo, then the README's build as written there,
# looks for every Java_ symbol of tests/abi/exported_symbols.txt in libKorvel.so and for the
# three jars (korvel.jar with the class and the keep rules that name it), installs to a
# temporary prefix and moves that prefix elsewhere, then builds and runs, from the moved prefix
# alone and by the README's lines for a prefix of one's own: a C program through pkg-config
# (rpath and LD_LIBRARY_PATH), a Java program with -Djava.library.path, a C++ program through
# find_package(Korvel) and a Java program compiled against the Korvel_JAR it gives. Then the
# static library (-DBUILD_SHARED_LIBS=OFF), installed and moved, by the README's lines for it:
# a C program through pkg-config --static, and a JNI library linked from the archive, which must
# export exactly the symbols of tests/abi/exported_symbols.txt and serve the Java program; and a
# C++ and a C program through find_package. Last, a configure with the binding left ON and no JDK
# headers in reach must fail, naming the option.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
jobs=${KORVEL_JOBS:-$(nproc)}
work=${KORVEL_BUILD_ROOT:-$root/build}/test-install
rm -rf "$work"
mkdir -p "$work"

step() { printf -- '-- %s\n' "$*"; }
fail() { echo "install check: $*" >&2; exit 1; }

# The lines of the first sh block under the README heading $1, comments dropped.
readme_block() {
  awk -v heading="$1" '
    $0 == heading { section = 1; next }
    section && /^#/ { exit }
    section && /^```sh/ { block = 1; next }
    block && /^```/ { exit }
    block { sub(/ +#.*/, ""); if ($0 != "") print }' "$clone/README.md"
}

# Writes to $3 a script that runs the README block under heading $1 line by line, each shown
# first, with its own prefix line (the block's first) pointing at $2.
readme_script() {
  local heading=$1 dir=$2 script=$3 line
  mapfile -t lines < <(readme_block "$heading")
  [ ${#lines[@]} -ge 2 ] || fail "no commands found under '$heading' in README.md"
  { echo 'set -euo pipefail'
    if [ -n "${4:-}" ]; then echo "$4"; fi
    for line in "${lines[@]}"; do
      case "$line" in prefix=*) line="prefix=$dir" ;; esac
      printf 'printf -- "   %%s\\n" %q\n' "$line"
      echo "$line"
    done; } >"$script"
  grep -qx "prefix=$dir" "$script" || [ "${4:-}" ] || fail "the block under '$heading' sets no prefix"
}

# ---- A fresh clone of HEAD ----------------------------------------------------------------
head=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  step "the work tree has uncommitted changes; checking the committed HEAD ${head:0:12} only"
fi
clone=$work/clone
git init -q "$clone"
git -C "$clone" fetch -q --depth 1 "file://$root" HEAD
git -C "$clone" checkout -q --detach FETCH_HEAD
[ "$(git -C "$clone" rev-parse HEAD)" = "$head" ] || fail "the clone is not at HEAD $head"
cd "$clone"

step "scripts/demo.sh"
KORVEL_JOBS=$jobs ./scripts/demo.sh >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "the demo failed"; }
[ -s build/demo/out/message.decoded.json ] || fail "the demo left no decoded message"

# ---- The README's build, to a prefix that is not the configured one -----------------------
# The first sh block under "## Building and linking", with the install prefix replaced and a
# bound on parallel jobs.
stage=$work/stage
prefix=$work/prefix
mapfile -t commands < <(awk '
  /^## Building and linking/ { section = 1; next }
  section && /^## / { exit }
  section && /^```sh/ { block = 1; next }
  block && /^```/ { exit }
  block { sub(/ +#.*/, ""); if ($0 != "") print }' README.md)
[ ${#commands[@]} -ge 3 ] || fail "no build commands found under '## Building and linking' in README.md"
for command in "${commands[@]}"; do
  case "$command" in
    cmake\ *) ;;
    *) fail "README build line is not a cmake command: $command" ;;
  esac
  command=${command//--prefix \/usr\/local/--prefix $stage}
  command=$(sed -E 's/ -j$/ -j '"$jobs"'/' <<<"$command")
  step "$command"
  eval "$command" >>"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; fail "README build step failed: $command"; }
done
[ -d "$stage" ] || fail "the README's build installed nothing to $stage"
grep -q 'build/tools/korvel' README.md && [ -x build/tools/korvel ] ||
  fail "the README's build/tools/korvel is not where the build leaves the tool"

step "the Java binding in libKorvel.so and the jars beside it"
lib=$(find build -maxdepth 1 -name 'libKorvel.so*' -type f | head -1)
[ -n "$lib" ] || fail "no libKorvel.so in build/"
nm -D --defined-only "$lib" | awk '{ sub(/@.*/, "", $NF); print $NF }' | sort >"$work/exported.txt"
grep '^Java_' tests/abi/exported_symbols.txt | sort >"$work/java-symbols.txt"
[ -s "$work/java-symbols.txt" ] || fail "tests/abi/exported_symbols.txt lists no Java_ symbol"
missing=$(comm -23 "$work/java-symbols.txt" "$work/exported.txt")
[ -z "$missing" ] || fail "libKorvel.so lacks these JNI symbols: $missing"
echo "   $(wc -l <"$work/java-symbols.txt") Java_ symbols exported"
for jar in korvel.jar korvel-sources.jar korvel-javadoc.jar; do
  [ -s "build/$jar" ] || fail "no build/$jar"
done
jar tf build/korvel.jar >"$work/jar.txt"
for entry in com/vexa/communication/messages/KorvelAPI.class META-INF/proguard/korvel.pro; do
  grep -qx "$entry" "$work/jar.txt" || fail "korvel.jar has no $entry"
done
# The keep rules must name classes that the jar holds, or a shrinker renames the real one.
kept=$(sed -n 's/^-keep[a-z,]* class \([A-Za-z0-9_.$]*\) .*/\1/p' java/META-INF/proguard/korvel.pro)
[ -n "$kept" ] || fail "java/META-INF/proguard/korvel.pro keeps no class"
for class in $kept; do
  grep -qx "${class//.//}.class" "$work/jar.txt" || fail "the keep rules name $class, which korvel.jar lacks"
done
jar tf build/korvel-sources.jar | grep -qx com/vexa/communication/messages/KorvelAPI.java ||
  fail "korvel-sources.jar has no KorvelAPI.java"
jar tf build/korvel-javadoc.jar | grep -qx com/vexa/communication/messages/KorvelAPI.html ||
  fail "korvel-javadoc.jar has no page for KorvelAPI"

# ---- Consumers of the moved prefix ------------------------------------------------------
# Nothing installed may remember where it was installed (nor the configured /usr/local).
mv "$stage" "$prefix"
if grep -rIl -e "$stage" -e /usr/local "$prefix" >"$work/absolute.txt"; then
  fail "installed files name an absolute prefix: $(tr '\n' ' ' <"$work/absolute.txt")"
fi
if find "$prefix/include" -name '*_internal.h' | grep -q .; then
  fail "internal headers were installed"
fi
step "the installed korvel tool"
[ "$(echo '{"a":[1,"x"]}' | "$prefix/bin/korvel" encode | "$prefix/bin/korvel" decode)" = '{"a":[1, "x"]}' ] ||
  fail "the installed korvel tool gave another round trip"
consumers=$work/consumers
cp -r tests/install "$consumers"
cd "$consumers"

# The consumers under the README's names: app.c, App.java.
cp consumer.c app.c
sed 's/KorvelConsumer/App/g' KorvelConsumer.java >App.java

step "the README's lines for a prefix of one's own: C (rpath, LD_LIBRARY_PATH), Java, CMake"
readme_script "### From a prefix of your own" "$prefix" prefix-steps.sh
echo '[ "$(command -v korvel)" = "$prefix/bin/korvel" ] || { echo "korvel is not the one in $prefix/bin"; exit 1; }' \
  >>prefix-steps.sh
bash prefix-steps.sh >cmake.log 2>&1 || { cat cmake.log; fail "a README line for a prefix of one's own failed"; }
grep '^   ' cmake.log
./build/consumer
libdir=$prefix/lib
jar=$(sed -n 's/^-- Korvel_JAR: //p' cmake.log)
case "$jar" in "$prefix"/*) ;; *) fail "Korvel_JAR is not in the prefix: '$jar'" ;; esac
for file in Korvel_SOURCES_JAR Korvel_JAVADOC_JAR Korvel_PROGUARD_RULES; do
  path=$(sed -n "s/^-- $file: //p" cmake.log)
  [ -s "$path" ] || fail "$file names no file: '$path'"
done
mkdir -p from-jar
(cd from-jar && jar xf "$jar" META-INF/proguard/korvel.pro)
cmp -s "$(sed -n 's/^-- Korvel_PROGUARD_RULES: //p' cmake.log)" from-jar/META-INF/proguard/korvel.pro ||
  fail "the installed keep rules differ from those in korvel.jar"
java -Xcheck:jni -Djava.library.path="$libdir" -cp "$jar:build/consumer.jar" KorvelConsumer 2>&1 | tee java.log
if grep -q 'WARNING in native method' java.log; then fail "CheckJNI warned"; fi
grep -q '^Java consumer: ' java.log || fail "the Java consumer did not run"

# ---- The static library -----------------------------------------------------------------
step "the static library (-DBUILD_SHARED_LIBS=OFF), installed and moved"
static_stage=$work/static-stage
static_prefix=$work/static-prefix
cd "$clone"
cmake -S . -B build-static -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DKORVEL_BUILD_TOOLS=OFF \
  >"$work/static.log" 2>&1 &&
  cmake --build build-static -j "$jobs" >>"$work/static.log" 2>&1 &&
  cmake --install build-static --prefix "$static_stage" >>"$work/static.log" 2>&1 ||
  { tail -40 "$work/static.log"; fail "the static build failed"; }
mv "$static_stage" "$static_prefix"
[ -s "$static_prefix/lib/libKorvel.a" ] || fail "no lib/libKorvel.a installed"
if find "$static_prefix" -name 'libKorvel.so*' | grep -q .; then fail "the static build installed libKorvel.so"; fi
static_consumers=$work/static-consumers
cp -r tests/install "$static_consumers"
cd "$static_consumers"
cp consumer.c app.c
sed 's/KorvelConsumer/App/g' KorvelConsumer.java >App.java

step "the README's lines for the static library: C through pkg-config --static, a JNI library for Java"
readme_script "### A static library" "$static_prefix" static-steps.sh \
  "prefix=$static_prefix; export PKG_CONFIG_PATH=$static_prefix/lib/pkgconfig"
bash static-steps.sh >static.log 2>&1 || { cat static.log; fail "a README line for the static library failed"; }
grep '^   ' static.log
if readelf -d app | grep -q 'NEEDED.*libKorvel'; then fail "the C program does not hold the library"; fi
# Linked whole into a shared library, the archive exports what libKorvel.so does and no more:
# the binding is inside, and hidden visibility keeps the rest in.
nm -D --defined-only libKorvel.so | awk '{ print $NF }' | grep -Evx '_init|_fini|_edata|_end|__bss_start' |
  sort >exported.txt
grep -v '^#' "$clone/tests/abi/exported_symbols.txt" | sort >expected.txt
cmp -s exported.txt expected.txt ||
  fail "a library linked from libKorvel.a exports other symbols: $(diff expected.txt exported.txt | grep '^[<>]' | tr '\n' ' ')"
javac -cp "$static_prefix/share/java/korvel.jar" App.java
java -Xcheck:jni -Djava.library.path=. -cp "$static_prefix/share/java/korvel.jar:." App 2>&1 | tee java.log
if grep -q 'WARNING in native method' java.log; then fail "CheckJNI warned"; fi
grep -q '^Java consumer: ' java.log || fail "the Java consumer did not run on the static library"

step "a C++ and a C program through find_package(Korvel) on the static library"
cmake -S . -B build -DCMAKE_PREFIX_PATH="$static_prefix" >cmake.log 2>&1 &&
  cmake --build build -j "$jobs" >>cmake.log 2>&1 &&
  cmake -S c -B build-c -DCMAKE_PREFIX_PATH="$static_prefix" >>cmake.log 2>&1 &&
  cmake --build build-c -j "$jobs" >>cmake.log 2>&1 || { cat cmake.log; fail "a static find_package consumer did not build"; }
for program in build/consumer build-c/c-consumer; do
  "./$program"
  if readelf -d "$program" | grep -q 'NEEDED.*libKorvel'; then fail "$program does not hold the library"; fi
done

# ---- No silent build without the binding ------------------------------------------------
step "KORVEL_BUILD_JNI left ON with no JDK headers in reach: configure fails"
# Every header search is rooted in a directory that does not exist, and JAVA_HOME points nowhere.
if JAVA_HOME=/nonexistent cmake -S "$clone" -B "$work/no-jdk" -DCMAKE_FIND_ROOT_PATH=/nonexistent \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY >"$work/no-jdk.log" 2>&1; then
  fail "configure without JDK headers succeeded with KORVEL_BUILD_JNI ON"
fi
grep -q 'KORVEL_BUILD_JNI' "$work/no-jdk.log" || { cat "$work/no-jdk.log"; fail "the configure error does not name KORVEL_BUILD_JNI"; }
JAVA_HOME=/nonexistent cmake -S "$clone" -B "$work/no-jdk" -DCMAKE_FIND_ROOT_PATH=/nonexistent \
  -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DKORVEL_BUILD_JNI=OFF >"$work/no-jdk.log" 2>&1 ||
  { cat "$work/no-jdk.log"; fail "configure with -DKORVEL_BUILD_JNI=OFF failed"; }

step "install check passed"
