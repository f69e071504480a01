# One row of the C view's agreement test, run by ctest as `cmake -P`: builds
# uKX_ContractTests_CView.cpp with one compiler in one standard, warnings as
# errors, and runs it. A disagreement stops the compile or fails the run.
#
# Variables: KX_CXX (g++ or clang++), KX_STD, KX_SOURCE, KX_CONTRACT_DIR, KX_WORK_DIR.

foreach(var KX_CXX KX_STD KX_SOURCE KX_CONTRACT_DIR KX_WORK_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

# A missing compiler fails the row: a silent skip would hide a compiler nobody tested.
find_program(cxx NAMES ${KX_CXX} NO_CACHE)
if(NOT cxx)
    message(FATAL_ERROR "${KX_CXX} is not installed; scripts/install-deps installs it.")
endif()

file(REMOVE_RECURSE ${KX_WORK_DIR})
file(MAKE_DIRECTORY ${KX_WORK_DIR})
set(program ${KX_WORK_DIR}/kx_c_view)
execute_process(COMMAND ${cxx} -std=${KX_STD} -Wall -Wextra -Wpedantic -Werror -O2 -I${KX_CONTRACT_DIR}
                        -o ${program} ${KX_SOURCE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${KX_CXX} -std=${KX_STD}: the agreement test does not build:\n${out}")
endif()
execute_process(COMMAND ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${KX_CXX} -std=${KX_STD}:\n${out}")
endif()
message(STATUS "${KX_CXX} -std=${KX_STD}: ${out}")
