# cmake -DSOURCE_DIR=<tree> -DSUBSYSTEMS=<a,b,...> -P include_chain.cmake
# Fails when a file of src/<name> includes a header of a folder that comes
# after <name> in SUBSYSTEMS (the top CMakeLists' UPDATE_SUBSYSTEMS), or when
# a folder of src/ is missing from that list.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT SUBSYSTEMS)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=... -DSUBSYSTEMS=a,b,... -P include_chain.cmake")
endif()
# Commas: a test command would split a CMake list into separate arguments.
string(REPLACE "," ";" SUBSYSTEMS "${SUBSYSTEMS}")

set(faults)
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${SOURCE_DIR}/src/${entry} AND NOT entry IN_LIST SUBSYSTEMS)
        list(APPEND faults "src/${entry} is not in UPDATE_SUBSYSTEMS")
    endif()
endforeach()

set(scanned 0)
set(position 0)
foreach(sub IN LISTS SUBSYSTEMS)
    file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
         ${SOURCE_DIR}/src/${sub}/*.h ${SOURCE_DIR}/src/${sub}/*.cpp)
    list(SORT files)
    foreach(file IN LISTS files)
        math(EXPR scanned "${scanned} + 1")
        file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include")
        foreach(line IN LISTS lines)
            if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([A-Za-z0-9_]+)/")
                set(target ${CMAKE_MATCH_1})
                list(FIND SUBSYSTEMS ${target} target_position)
                if(target_position GREATER position)
                    string(STRIP "${line}" line)
                    list(APPEND faults "${file} (${sub}) includes ${target}: ${line}")
                endif()
            endif()
        endforeach()
    endforeach()
    math(EXPR position "${position} + 1")
endforeach()

# An empty scan would pass whatever the tree holds.
if(scanned EQUAL 0)
    message(FATAL_ERROR "no source files found under ${SOURCE_DIR}/src")
endif()
if(faults)
    # One plain line each: a fatal message would re-wrap them.
    foreach(fault IN LISTS faults)
        message("${fault}")
    endforeach()
    list(LENGTH faults count)
    message(FATAL_ERROR "Include chain broken: ${count} fault(s)")
endif()
message(STATUS "Include chain holds: ${scanned} files of ${SOURCE_DIR}/src")
