# update_add_test(NAME name SOURCES ... LIBS ... [SANDBOX] [THREADS]
#                 [HOST_ONLY reason] [LABELS label...])
# Builds one GoogleTest binary and registers it with CTest.
#   SANDBOX    runs the binary inside a throw-away device root, for tests that
#              touch the device's fixed paths (/tmp, /var, /proc, /dev ...).
#              The source and build trees are there under UPDATE_SANDBOX_TREES
#              (/.devsim/host) at their host paths: a path of the trees that
#              such a test is given takes that prefix.
#   THREADS    puts the test in the ThreadSanitizer job (label "threads").
#              Tests under the directories of UPDATE_THREADED_TEST_DIRS get it
#              without asking.
#   HOST_ONLY  the test cannot run in a cross build (say why): the binary is
#              still built, so the cross build still compiles it, and CTest
#              reports the test as skipped with the reason.
# A tree that takes its host tools from another (UPDATE_HOST_BUILD_DIR) skips
# the tests under tests/<tool>: they belong to the tree that built the tool.
# In a cross build every test runs through the emulator; a sandboxed one runs
# the emulator inside the sandbox: runner, emulator, binary.

# Test folders whose code runs threads: the worker and its supervising loop,
# the progress reports, the decryption stage, and whole runs of the program.
set(UPDATE_THREADED_TEST_DIRS run acquire crypto e2e
    CACHE STRING "Folders under tests/ whose tests the ThreadSanitizer job runs")

# CTest's code for "skipped".
set(UPDATE_TEST_SKIP_CODE 77)

if(CMAKE_CROSSCOMPILING)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
        message(FATAL_ERROR "A cross build runs its tests through an emulator: "
                            "set CMAKE_CROSSCOMPILING_EMULATOR (cmake/armhf.cmake finds qemu-arm-static)")
    endif()
    set(UPDATE_TEST_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
else()
    set(UPDATE_TEST_EMULATOR "")
endif()

# A sanitizer report ends the program at the first fault with SIGABRT, in
# children too: an end-to-end test then cannot take it for an expected exit
# status (the tools exit with 1 on errors, as the sanitizers would).
if(UPDATE_SANITIZE STREQUAL "address")
    set(UPDATE_TEST_ENV
        "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
        "UBSAN_OPTIONS=abort_on_error=1:halt_on_error=1:print_stacktrace=1")
elseif(UPDATE_SANITIZE STREQUAL "thread")
    set(UPDATE_TEST_ENV "TSAN_OPTIONS=abort_on_error=1:halt_on_error=1:second_deadlock_stack=1")
else()
    set(UPDATE_TEST_ENV "")
endif()

# Inside the device sandbox the source and build trees appear under this
# directory, at their host paths: the device never looks there, so a checkout
# under /tmp or /var does not show up in the device's own /tmp or /var.
set(UPDATE_SANDBOX_TREES /.devsim/host)

# update_sandbox_command(VAR TARGET): the command that runs TARGET's binary
# inside a fresh device root (through the emulator in a cross build), in the
# sandbox's view of the current binary directory.
function(update_sandbox_command var target)
    set(${var} ${UPDATE_SANDBOX_RUNNER}
        --bind ${PROJECT_SOURCE_DIR}:${UPDATE_SANDBOX_TREES}${PROJECT_SOURCE_DIR}
        --bind ${CMAKE_BINARY_DIR}:${UPDATE_SANDBOX_TREES}${CMAKE_BINARY_DIR}
        --cwd ${UPDATE_SANDBOX_TREES}${CMAKE_CURRENT_BINARY_DIR}
        -- ${UPDATE_TEST_EMULATOR} ${UPDATE_SANDBOX_TREES}$<TARGET_FILE:${target}> PARENT_SCOPE)
endfunction()

# Registers a test that only says why it does not run.
function(_update_add_skipped_test name reason)
    add_test(NAME ${name} COMMAND sh -c "echo \"$1\"; exit ${UPDATE_TEST_SKIP_CODE}" sh "skipped: ${reason}")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${UPDATE_TEST_SKIP_CODE})
endfunction()

function(update_add_test)
    cmake_parse_arguments(T "SANDBOX;THREADS" "NAME;HOST_ONLY" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} testkit GTest::gtest GTest::gtest_main GTest::gmock)

    set(labels ${T_LABELS})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/.*" "" top "${rel}")
    if(T_THREADS OR top IN_LIST UPDATE_THREADED_TEST_DIRS)
        list(APPEND labels threads)
    endif()
    if(T_SANDBOX)
        list(APPEND labels sandbox)
    endif()

    if(UPDATE_HOST_BUILD_DIR AND top IN_LIST UPDATE_HOST_TOOLS)
        # The tool under test is the host tree's: its tests run in the host
        # job. Not built here, as the tool's own libraries are not either.
        set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
        _update_add_skipped_test(${T_NAME} "tests the host tool ${top}, taken from ${UPDATE_HOST_BUILD_DIR}: the host tree runs them")
    elseif(T_HOST_ONLY AND CMAKE_CROSSCOMPILING)
        list(APPEND labels host-only)
        _update_add_skipped_test(${T_NAME} "host only: ${T_HOST_ONLY}")
    elseif(T_SANDBOX AND NOT UPDATE_SANDBOX_RUNNER)
        _update_add_skipped_test(${T_NAME} "needs the device sandbox runner (tools/devsim), which this build has not got")
    elseif(T_SANDBOX)
        update_sandbox_command(command ${T_NAME})
        add_test(NAME ${T_NAME} COMMAND ${command})
    else()
        add_test(NAME ${T_NAME} COMMAND ${UPDATE_TEST_EMULATOR} $<TARGET_FILE:${T_NAME}>)
    endif()

    set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}")
    if(UPDATE_TEST_ENV)
        set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${UPDATE_TEST_ENV}")
    endif()
endfunction()

# The VM tier: tests that boot a QEMU guest with real kernel MTD
# (tools/devsim/vm). Each is named vm_*, carries the label "vm" (ctest -L vm
# runs only them, -LE vm leaves them out) and needs the fixture vm_guest: the
# test vm_prepare fetches the guest kernel and builds the boot image into the
# tree's cache once, before any VM starts.
set(UPDATE_VM_RUNNER ${PROJECT_SOURCE_DIR}/tools/devsim/vm/run-in-vm)
set(UPDATE_VM_CACHE ${CMAKE_BINARY_DIR}/vm-cache)

# update_vm_test_properties(TEST...): the tier's label, time limit and fixture.
function(update_vm_test_properties)
    set_tests_properties(${ARGN} PROPERTIES LABELS vm TIMEOUT 900 FIXTURES_REQUIRED vm_guest)
endfunction()

# The armhf guest of the tier (run-in-vm --arch armhf): the device's own
# build on a 32-bit Arm kernel, its device sandbox and tools built for the
# guest too (UPDATE_GUEST_TOOLS, the tree build/armhf-vm of the arm-vm job).
# Only such a tree registers these tests; they are named vm_arm_*, carry the
# labels vm and vm_arm and need the fixture vm_arm_guest: vm_arm_prepare
# fetches the kernel and the armhf root once. The target vm-arm builds what
# they run.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND UPDATE_GUEST_TOOLS)
    set(UPDATE_VM_ARM ON)
    add_custom_target(vm-arm)
else()
    set(UPDATE_VM_ARM OFF)
endif()

# update_vm_arm_test_properties(TEST...): the armhf guest's labels, time limit
# and fixture.
function(update_vm_arm_test_properties)
    set_tests_properties(${ARGN} PROPERTIES LABELS "vm;vm_arm" TIMEOUT 900
                         FIXTURES_REQUIRED vm_arm_guest)
endfunction()

# update_add_vm_arm_test(NAME vm_arm_name {SOURCES ... [LIBS ...] | TARGET t}
#                        [CPU model] [ENV VAR=value...] VM_OPTIONS ...)
# Runs a GoogleTest binary (built here from SOURCES, or the existing TARGET)
# in one armhf guest with run-in-vm's flash setup VM_OPTIONS, on the CPU
# model (run-in-vm --cpu), with ENV added to the environment it carries in.
function(update_add_vm_arm_test)
    cmake_parse_arguments(T "" "NAME;TARGET;CPU" "SOURCES;LIBS;VM_OPTIONS;ENV" ${ARGN})
    if(NOT T_NAME MATCHES "^vm_arm_")
        message(FATAL_ERROR "update_add_vm_arm_test: ${T_NAME}: the armhf guest's tests are named vm_arm_*")
    endif()
    if(NOT UPDATE_VM_ARM)
        return()
    endif()
    if(T_SOURCES)
        set(T_TARGET ${T_NAME})
        add_executable(${T_NAME} ${T_SOURCES})
        target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} testkit
                              GTest::gtest GTest::gtest_main GTest::gmock)
    endif()
    set(cpu)
    if(T_CPU)
        set(cpu --cpu ${T_CPU})
    endif()
    add_test(NAME ${T_NAME}
             COMMAND ${UPDATE_VM_RUNNER} --arch armhf --cache ${UPDATE_VM_CACHE} ${cpu} ${T_VM_OPTIONS}
                     -- $<TARGET_FILE:${T_TARGET}>)
    update_vm_arm_test_properties(${T_NAME})
    add_dependencies(vm-arm ${T_TARGET})
    if(T_ENV)
        set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
    endif()
endfunction()

# update_add_vm_test(NAME vm_name SOURCES ... [LIBS ...] VM_OPTIONS ...)
# Builds a GoogleTest binary that runs in one VM of the tier, inside the device
# sandbox with the guest's flash device nodes bound in at their names (devsim
# --flash-nodes): the device's fixed paths on real kernel flash. VM_OPTIONS
# are run-in-vm's flash setup options. In the sandbox the trees are under
# UPDATE_SANDBOX_TREES, as for SANDBOX tests.
function(update_add_vm_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;VM_OPTIONS" ${ARGN})
    if(NOT T_NAME MATCHES "^vm_")
        message(FATAL_ERROR "update_add_vm_test: ${T_NAME}: the VM tier's tests are named vm_*")
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} testkit
                          GTest::gtest GTest::gtest_main GTest::gmock)
    if(UPDATE_VM_ARM)
        # In the armhf guest the sandbox, the test and the updater are the
        # guest's own programs: no emulator. The test takes the guest's name.
        string(REGEX REPLACE "^vm_" "vm_arm_" arm_name ${T_NAME})
        if("--mtdram" IN_LIST T_VM_OPTIONS)
            _update_add_skipped_test(${arm_name} "needs mtdram, which the armhf guest's kernel has not got")
        else()
            set(UPDATE_TEST_EMULATOR "")
            set(UPDATE_SANDBOX_RUNNER ${UPDATE_SANDBOX_RUNNER} --flash-nodes)
            update_sandbox_command(command ${T_NAME})
            add_test(NAME ${arm_name}
                     COMMAND ${UPDATE_VM_RUNNER} --arch armhf --cache ${UPDATE_VM_CACHE} ${T_VM_OPTIONS}
                             -- ${command})
            add_dependencies(vm-arm ${T_NAME})
        endif()
        update_vm_arm_test_properties(${arm_name})
        return()
    elseif(CMAKE_CROSSCOMPILING)
        _update_add_skipped_test(${T_NAME} "the VM tier runs the host build's programs")
    elseif(NOT TARGET devsim)
        _update_add_skipped_test(${T_NAME} "needs the device sandbox (tools/devsim)")
    else()
        set(UPDATE_SANDBOX_RUNNER ${UPDATE_SANDBOX_RUNNER} --flash-nodes)
        update_sandbox_command(command ${T_NAME})
        add_test(NAME ${T_NAME}
                 COMMAND ${UPDATE_VM_RUNNER} --cache ${UPDATE_VM_CACHE} ${T_VM_OPTIONS} -- ${command})
    endif()
    update_vm_test_properties(${T_NAME})
endfunction()
