#!/bin/bash
# The builds job: what a recipe drives from outside, each in its own tree
# under build/ (see tools/build-common.sh for settings):
#   - UPDATE_SANITIZE with a value it does not know fails at configure time;
#   - UPDATE_WERROR=OFF lets a build with a warning complete, ON stops it;
#   - BUILD_TESTING=OFF leaves the suite out;
#   - the device preset (build/device) and the clang-armhf preset
#     (build/clang-armhf) build and install programs for the device that
#     run -help under qemu-arm-static;
#   - the clang preset (build/clang, the second compiler) builds everything
#     warning-free, configured to refuse unsigned packages
#     (UPDATE_REQUIRE_SIGNATURE=ON), and its check-only runs of a device
#     without the key run (the host job runs them in the default setting).
set -euo pipefail
. "$(dirname "$0")/build-common.sh"

out=$UPDATE_BUILD_ROOT/options
update_install_deps armhf

fail() {
    echo "build-options: $*" >&2
    exit 1
}

rm -rf "$out"
mkdir -p "$out"

echo "== UPDATE_SANITIZE=adress"
status=0
cmake -S "$UPDATE_SRC" -B "$out/sanitize" -DUPDATE_SANITIZE=adress >"$out/sanitize.log" 2>&1 || status=$?
cat "$out/sanitize.log"
[ "$status" -ne 0 ] || fail "a misspelt UPDATE_SANITIZE configured"
grep -q "UPDATE_SANITIZE is 'adress': use address, thread or nothing" "$out/sanitize.log" ||
    fail "the misspelt UPDATE_SANITIZE was refused without saying why"

echo "== a warning with UPDATE_WERROR=OFF and ON"
# A copy of the committed tree with one unused variable more.
mkdir -p "$out/warn-src"
git -C "$UPDATE_SRC" archive --format=tar HEAD | tar -x -C "$out/warn-src"
echo 'static int injectedWarning;' >> "$out/warn-src/src/common/text.cpp"
plain=(-DCMAKE_BUILD_TYPE=Release -DUPDATE_BUILD_TOOLS=OFF -DUPDATE_BUILD_BENCH=OFF -DBUILD_TESTING=OFF)
cmake -S "$out/warn-src" -B "$out/warn" "${plain[@]}" -DUPDATE_WERROR=OFF >/dev/null
cmake --build "$out/warn" -j "$UPDATE_JOBS" --target common >"$out/warn-off.log" 2>&1 ||
    { cat "$out/warn-off.log"; fail "the build with a warning and UPDATE_WERROR=OFF failed"; }
grep -q "warning: .*injectedWarning.* defined but not used" "$out/warn-off.log" ||
    fail "the injected warning was not reported"
cmake -S "$out/warn-src" -B "$out/warn" -DUPDATE_WERROR=ON >/dev/null
status=0
cmake --build "$out/warn" -j "$UPDATE_JOBS" --target common >"$out/warn-on.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "the build with a warning and UPDATE_WERROR=ON completed"
grep -q "error: .*injectedWarning.* defined but not used" "$out/warn-on.log" ||
    fail "UPDATE_WERROR=ON failed for another reason"

echo "== BUILD_TESTING=OFF"
cmake -S "$UPDATE_SRC" -B "$out/notests" "${plain[@]}" -DUPDATE_BUILD_TESTS=ON >/dev/null
[ ! -e "$out/notests/tests" ] || fail "BUILD_TESTING=OFF configured the suite"

# run_help EXE: the program is for the device and prints its usage under
# emulation.
run_help() {
    local exe=$1 usage
    file -b "$exe" | grep -q 'ELF 32-bit LSB.*ARM, EABI5' || fail "$exe is not an armhf program"
    usage=$(qemu-arm-static -L / "$exe" -help) || fail "$exe -help failed"
    [ "$(echo "$usage" | head -n1)" = "Update v2.01" ] || fail "$exe -help printed no usage"
}

for preset in device clang-armhf; do
    echo "== preset $preset"
    dir=$UPDATE_BUILD_ROOT/$preset
    update_configure "$preset" "$dir"
    update_build "$dir"
    [ ! -e "$dir/tests" ] && [ ! -e "$dir/tools" ] && [ ! -e "$dir/bench" ] ||
        fail "the $preset tree holds more than the device's build"
    rm -rf "$out/$preset-image"
    DESTDIR=$out/$preset-image cmake --install "$dir" --prefix /usr >/dev/null
    run_help "$out/$preset-image/usr/sbin/update"
    for link in flashcp flash_eraseall aes_decrypt; do
        [ "$(readlink "$out/$preset-image/usr/libexec/appliance-updater/$link")" = "../../sbin/update" ] ||
            fail "the $preset install has no $link link"
    done
done

echo "== preset clang, signed packages only"
dir=$UPDATE_BUILD_ROOT/clang
update_configure clang "$dir" -DUPDATE_REQUIRE_SIGNATURE=ON
update_build "$dir"
update_ctest "$dir" -R '^e2e_signature_policy_test$'
echo "build-options: ok"
