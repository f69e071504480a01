# One row of the header test, run by ctest as `cmake -P`: builds
# kx_header_library.cpp from the contract header alone with one compiler in one
# standard, outside the project's own build, as a library author would, and runs
# it through the test window's logic in kx_header_driver, once with replies on
# the library's thread and once inside the request calls.
#
# KX_STD c++98 or c++03: the header must refuse the build with its #error naming
# C++11, and the same file must build in C++11, so the refusal is the header's.
#
# Variables: KX_CXX (g++ or clang++, the name the library reports), KX_STD,
# KX_SOURCE, KX_CONTRACT_DIR, KX_WORK_DIR and, for a build, KX_DRIVER.

foreach(var KX_CXX KX_STD KX_SOURCE KX_CONTRACT_DIR KX_WORK_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

# A missing compiler fails the row: a silent skip would hide a standard nobody tested.
find_program(cxx NAMES ${KX_CXX} NO_CACHE)
if(NOT cxx)
    message(FATAL_ERROR "${KX_CXX} is not installed, so the ${KX_CXX} ${KX_STD} row cannot be tested. "
                        "scripts/install-deps installs it.")
endif()

file(REMOVE_RECURSE ${KX_WORK_DIR})
file(MAKE_DIRECTORY ${KX_WORK_DIR})
set(warnings -Wall -Wextra -Wpedantic -Werror)

if(KX_STD STREQUAL "c++98" OR KX_STD STREQUAL "c++03")
    foreach(std ${KX_STD} c++11)
        execute_process(COMMAND ${cxx} -std=${std} ${warnings} -fsyntax-only -I${KX_CONTRACT_DIR} ${KX_SOURCE}
                        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
        set(rc_${std} ${rc})
        set(out_${std} "${out}")
    endforeach()
    if(NOT rc_c++11 EQUAL 0)
        message(FATAL_ERROR "${KX_SOURCE} does not build with ${KX_CXX} -std=c++11 either:\n${out_c++11}")
    endif()
    if(rc_${KX_STD} EQUAL 0)
        message(FATAL_ERROR "${KX_CXX} -std=${KX_STD} accepted the header: it must refuse with an #error naming C++11")
    endif()
    # The first error the author reads must be the header's own.
    string(REGEX MATCH "[^\n]*error[^\n]*" first "${out_${KX_STD}}")
    if(NOT first MATCHES "uKX_MsgClientIntf.h needs C\\+\\+11")
        message(FATAL_ERROR "${KX_CXX} -std=${KX_STD} failed, but its first error is not the header's #error "
                            "naming C++11:\n${out_${KX_STD}}")
    endif()
    message(STATUS "${KX_CXX} -std=${KX_STD} refused as it should: ${first}")
    return()
endif()

if(NOT DEFINED KX_DRIVER)
    message(FATAL_ERROR "KX_DRIVER is not set")
endif()
set(library ${KX_WORK_DIR}/libKX_MsgClient.so)
set(build ${cxx} -std=${KX_STD} ${warnings} -O2 -g -fPIC -pthread -DKX_MSGCLIENT_BUILD -I${KX_CONTRACT_DIR}
          -shared -Wl,--no-undefined -Wl,-soname,libKX_MsgClient.so -o ${library} ${KX_SOURCE})
list(JOIN build " " shown)
message(STATUS "${shown}")
execute_process(COMMAND ${build} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${KX_CXX} -std=${KX_STD}: the library does not build from the header alone:\n${out}")
endif()

set(path ${KX_WORK_DIR})
if(DEFINED ENV{LD_LIBRARY_PATH} AND NOT "$ENV{LD_LIBRARY_PATH}" STREQUAL "")
    string(APPEND path ":$ENV{LD_LIBRARY_PATH}")
endif()
foreach(delivery thread sync)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${path} KX_MSGCLIENT_DELIVERY=${delivery}
                            QT_QPA_PLATFORM=offscreen ${KX_DRIVER} ${library} "${KX_CXX} ${KX_STD}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${KX_CXX} -std=${KX_STD}, delivery ${delivery}: the program's logic failed on the "
                            "library (exit ${rc}):\n${out}")
    endif()
    message(STATUS "${out}")
endforeach()
