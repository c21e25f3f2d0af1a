# The host tools (device sandbox, package tool) serve the tests; they run on
# the build machine. A plain host build builds them and records them in
# UpdateHostTools.cmake. A cross build (its binaries do not run here) and the
# sanitizer builds (the tools are not under test there) name a host build tree
# in UPDATE_HOST_BUILD_DIR and take the tools and the sandbox runner from it,
# as imported targets of the same names, so $<TARGET_FILE:devsim> and
# $<TARGET_FILE:pkgtool> mean the host binaries in every build.

set(UPDATE_HOST_TOOLS devsim devsim-standin pkgtool)
# A cross build for the VM tier's armhf guest builds the tools for the device
# instead: they run in the guest, beside the device's own build.
option(UPDATE_GUEST_TOOLS "Cross build: build the tools for the target, for the VM tier's guest" OFF)
set(UPDATE_HOST_BUILD_DIR "" CACHE PATH
    "Host build tree whose tools this build uses instead of building its own")

if(UPDATE_HOST_BUILD_DIR)
    get_filename_component(_host_dir "${UPDATE_HOST_BUILD_DIR}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
    set(_host_file "${_host_dir}/UpdateHostTools.cmake")
    if(NOT EXISTS "${_host_file}")
        message(FATAL_ERROR "${_host_file} is missing: configure the host build in ${_host_dir} first")
    endif()
    include("${_host_file}")
    # The runner may only exist once the host tree has the sandbox tool.
    load_cache("${_host_dir}" READ_WITH_PREFIX _HOST_ UPDATE_SANDBOX_RUNNER)
    set(UPDATE_SANDBOX_RUNNER "${_HOST_UPDATE_SANDBOX_RUNNER}" CACHE INTERNAL
        "Sandbox runner, taken from the host build")
    set(UPDATE_BUILD_TOOLS OFF)
    message(STATUS "Host tools from ${_host_dir}: ${UPDATE_HOST_TOOLS_IMPORTED}")
elseif(CMAKE_CROSSCOMPILING AND UPDATE_GUEST_TOOLS)
    # The tools built for the device run in the VM tier's guest of its kind.
    message(STATUS "Cross build with UPDATE_GUEST_TOOLS: the tools are built for the guest")
elseif(CMAKE_CROSSCOMPILING AND UPDATE_BUILD_TOOLS)
    # Tools built for the device would not run here.
    message(STATUS "Cross build without UPDATE_HOST_BUILD_DIR: no host tools, "
                   "tests that need them are skipped")
    set(UPDATE_BUILD_TOOLS OFF)
endif()

# Called after the tools' folders are added: records the tools this tree
# built for other trees to import, and gives them one target to build.
function(update_export_host_tools)
    set(out "${CMAKE_BINARY_DIR}/UpdateHostTools.cmake")
    set(built "")
    foreach(tool IN LISTS UPDATE_HOST_TOOLS)
        if(TARGET ${tool})
            list(APPEND built ${tool})
        endif()
    endforeach()
    if(built)
        add_custom_target(host-tools DEPENDS ${built})
        export(TARGETS ${built} FILE "${CMAKE_BINARY_DIR}/UpdateHostToolTargets.cmake")
    else()
        add_custom_target(host-tools)
        file(REMOVE "${CMAKE_BINARY_DIR}/UpdateHostToolTargets.cmake")
    endif()
    file(CONFIGURE OUTPUT "${out}" CONTENT [[
# Host tools of the build tree @CMAKE_BINARY_DIR@ (written by its configure step).
set(UPDATE_HOST_TOOLS_IMPORTED "@built@")
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/UpdateHostToolTargets.cmake")
    include("${CMAKE_CURRENT_LIST_DIR}/UpdateHostToolTargets.cmake")
endif()
]] @ONLY)
endfunction()
