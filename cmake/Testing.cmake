# update_add_test(NAME name SOURCES ... LIBS ... [SANDBOX])
# Builds one GoogleTest binary and registers it with CTest. SANDBOX runs the
# binary inside a throw-away device root, for tests that touch the device's
# fixed paths (/tmp, /var, /proc, /dev ...).
function(update_add_test)
    cmake_parse_arguments(T "SANDBOX" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    if(T_SANDBOX)
        add_test(NAME ${T_NAME} COMMAND ${UPDATE_SANDBOX_RUNNER} $<TARGET_FILE:${T_NAME}>)
    else()
        add_test(NAME ${T_NAME} COMMAND $<TARGET_FILE:${T_NAME}>)
    endif()
endfunction()
