# The faulty libraries of tests/check, built for Windows from the same source
# with the same KX_FAULT_ switches, each as KX_MsgClient.dll in a folder of its
# own beside a copy of the driver, as a user puts a library beside the
# program. The healthy build must pass the driver; each faulty one must fail
# it at the check that its broken promise is about: the driver, the program's
# part on Windows, catches what a test window would suffer.
find_package(Threads REQUIRED)
set(kx_faulty_dir ${CMAKE_BINARY_DIR}/faulty)

# Name, macro, and a piece of the driver's FAIL line ("" for the healthy build).
set(kx_windows_faults
    "none|NONE|"
    "null-entry|NULL_ENTRY|KX_MsgClientIntf returns a client on every call"
    "new-client|NEW_CLIENT|every memo line done"
    "last-only|LAST_ONLY|every memo line done"
    "wrong-separator|WRONG_SEPARATOR|every memo line done"
    "cut-ids|CUT_IDS|every memo line done"
    "late-call|LATE_CALL|no listener is called after UnRegisterListener"
)
foreach(fault IN LISTS kx_windows_faults)
    string(REPLACE "|" ";" parts "${fault}")
    list(GET parts 0 name)
    list(GET parts 1 macro)
    list(GET parts 2 expected)
    set(target KX_WindowsFaulty_${name})
    set(dir ${kx_faulty_dir}/${name})
    add_library(${target} SHARED ${PROJECT_SOURCE_DIR}/tests/check/uKX_FaultyLib.cpp)
    target_compile_definitions(${target} PRIVATE KX_MSGCLIENT_BUILD KX_FAULT_${macro})
    target_link_libraries(${target} PRIVATE KX_MsgClientContract Threads::Threads)
    target_link_options(${target} PRIVATE "LINKER:--kill-at" "LINKER:--no-undefined")
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME KX_MsgClient PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
        RUNTIME_OUTPUT_DIRECTORY ${dir} ARCHIVE_OUTPUT_DIRECTORY ${dir})
    # Each build of the driver goes beside each library.
    add_custom_command(TARGET kx_windows_driver POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kx_windows_driver> ${kx_runtime_dlls} ${dir}/)
    if(KX_BUILD_TESTS)
        add_test(NAME windows.driver.faulty.${name} COMMAND ${kx_wine} ${dir}/kx_windows_driver.exe --logins-only)
        set_tests_properties(windows.driver.faulty.${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 120 LABELS wine)
        if(expected)
            # Passes when the driver names the broken promise in a FAIL line.
            set_tests_properties(windows.driver.faulty.${name} PROPERTIES PASS_REGULAR_EXPRESSION "FAIL: [^\n]*${expected}")
        endif()
    endif()
endforeach()
