# The Windows build's tests, run under Wine through kx_wine.sh. windows.wine
# starts Wine first and says plainly why when it cannot; every other test
# needs it.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(kx_arch i686)
else()
    set(kx_arch x86_64)
endif()
set(kx_wine ${CMAKE_CURRENT_SOURCE_DIR}/kx_wine.sh ${kx_arch} ${CMAKE_BINARY_DIR}/wineprefix)

add_test(NAME windows.wine COMMAND ${kx_wine} --probe)
set_tests_properties(windows.wine PROPERTIES FIXTURES_SETUP wine)

foreach(standard 11 20)
    add_test(NAME windows.contract.c-view.c++${standard}
             COMMAND ${kx_wine} $<TARGET_FILE:KX_ContractCView_cxx${standard}>)
endforeach()

# The program's part, bound at load time to the stand-in.
add_test(NAME windows.driver.standin COMMAND ${kx_wine} $<TARGET_FILE:kx_windows_driver>)

# ... and to the C library: a copy of the driver beside it, as a user puts a
# library beside the program. The C library has no update check and cannot
# throw, so it runs the listeners, logins and bursts alone.
add_custom_command(TARGET kx_windows_driver POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kx_windows_driver> ${kx_runtime_dlls}
            ${CMAKE_BINARY_DIR}/examples/c-library/
    COMMENT "Putting the driver beside the C library")
add_dependencies(kx_windows_driver KX_CLibrary)
add_test(NAME windows.driver.c-library
         COMMAND ${kx_wine} ${CMAKE_BINARY_DIR}/examples/c-library/kx_windows_driver.exe --logins-only)

# The faulty libraries under the driver.
include(kx_windows_faulty.cmake)

# KX_MsgClient_Check.exe, judged as on Linux: the stand-in beside it and the
# C library pass; faulty libraries fail exactly the cases of the promise they
# break, each FAIL citing it; a crash is named by its exception, place and
# call, a hang by the call that hangs. JUnit and HTML are written each time.
set(kx_check_test ${CMAKE_CURRENT_SOURCE_DIR}/kx_windows_check_test.sh)
set(kx_check_out ${CMAKE_BINARY_DIR}/check-runs)
set(kx_cites ".*\\(breaks P-")
foreach(fault CRASH HANG)
    string(TOLOWER ${fault} name)
    add_library(KX_WindowsFaulty_${name} SHARED ${PROJECT_SOURCE_DIR}/tests/check/uKX_FaultyLib.cpp)
    target_compile_definitions(KX_WindowsFaulty_${name} PRIVATE KX_MSGCLIENT_BUILD KX_FAULT_${fault})
    target_link_libraries(KX_WindowsFaulty_${name} PRIVATE KX_MsgClientContract Threads::Threads)
    target_link_options(KX_WindowsFaulty_${name} PRIVATE "LINKER:--kill-at")
    set_target_properties(KX_WindowsFaulty_${name} PROPERTIES
        OUTPUT_NAME KX_MsgClient PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${kx_faulty_dir}/${name}
        ARCHIVE_OUTPUT_DIRECTORY ${kx_faulty_dir}/${name})
endforeach()
# What a library does in exit(): the C library waiting for ever in its atexit
# handler, and a C++ library whose static thread is never joined.
add_library(KX_WindowsFaulty_exit-hang SHARED ${PROJECT_SOURCE_DIR}/examples/c-library/kx_c_library.c
                                              ${PROJECT_SOURCE_DIR}/standin/KX_StandIn.def)
target_compile_definitions(KX_WindowsFaulty_exit-hang PRIVATE KX_MSGCLIENT_BUILD KX_MUTANT_EXIT_HANG)
target_include_directories(KX_WindowsFaulty_exit-hang PRIVATE ${PROJECT_SOURCE_DIR}/contract)
target_link_options(KX_WindowsFaulty_exit-hang PRIVATE -static -pthread "LINKER:--kill-at")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_options(KX_WindowsFaulty_exit-hang PRIVATE "LINKER:--enable-stdcall-fixup") # as KX_CLibrary
endif()
set_target_properties(KX_WindowsFaulty_exit-hang PROPERTIES
    C_STANDARD 99 C_EXTENSIONS OFF OUTPUT_NAME KX_MsgClient PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${kx_faulty_dir}/exit-hang ARCHIVE_OUTPUT_DIRECTORY ${kx_faulty_dir}/exit-hang)
add_library(KX_WindowsFaulty_static-thread SHARED ${PROJECT_SOURCE_DIR}/tests/check/uKX_FaultyLib.cpp)
target_compile_definitions(KX_WindowsFaulty_static-thread PRIVATE KX_MSGCLIENT_BUILD KX_FAULT_STATIC_THREAD)
target_link_libraries(KX_WindowsFaulty_static-thread PRIVATE KX_MsgClientContract Threads::Threads)
target_link_options(KX_WindowsFaulty_static-thread PRIVATE "LINKER:--kill-at")
set_target_properties(KX_WindowsFaulty_static-thread PROPERTIES
    OUTPUT_NAME KX_MsgClient PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${kx_faulty_dir}/static-thread
    ARCHIVE_OUTPUT_DIRECTORY ${kx_faulty_dir}/static-thread)

# A library in a folder whose name is beyond ASCII and holds a space.
set(kx_beyond_ascii "${CMAKE_BINARY_DIR}/beyond-ascii/Grüße € 日本")
add_custom_target(kx_check_beyond_ascii ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kx_beyond_ascii}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:KX_MsgClient> ${kx_beyond_ascii}/
    DEPENDS KX_MsgClient VERBATIM)
# Name, exit status, case=regex pairs and the checker's options, each list
# separated by ^.
set(kx_check_runs
    "standin|0||"
    "c-library|0||--library^Z:$<TARGET_FILE:KX_CLibrary>"
    "beyond-ascii|0|entry.not-null=.*^output=Library: Z:.*.Grüße € 日本.KX_MsgClient.dll$|--library^Z:${kx_beyond_ascii}/KX_MsgClient.dll^entry.not-null"
    "null-entry|1|entry.not-null=${kx_cites}entry-not-null|--library^Z:${kx_faulty_dir}/null-entry/KX_MsgClient.dll"
    "wrong-separator|1|text.separators=${kx_cites}text-format^text.sender-id=${kx_cites}text-sender-id^text.msg-type=${kx_cites}reply-kind|--library^Z:${kx_faulty_dir}/wrong-separator/KX_MsgClient.dll"
    "new-client|1|entry.same-client=${kx_cites}entry-same-client|--library^Z:${kx_faulty_dir}/new-client/KX_MsgClient.dll^entry"
    "last-only|1|delivery.all-listeners=${kx_cites}delivery|--library^Z:${kx_faulty_dir}/last-only/KX_MsgClient.dll^delivery.all-listeners"
    "crash|1|delivery.update=.*crashed with EXCEPTION_ACCESS_VIOLATION \\(0xC0000005\\) at address 0x0, in KX_MsgClient.dll\\+0x[0-9a-f]+, on the main thread, during DoRequestUpdate|--library^Z:${kx_faulty_dir}/crash/KX_MsgClient.dll^delivery.update"
    "hang|0|delivery.other-requests=.*no answer in 3 s \\(hanging in DoRequestServiceList|--library^Z:${kx_faulty_dir}/hang/KX_MsgClient.dll^--timeout^3^delivery.other-requests"
    "exit-hang|1|exit.clean=.*then exit\\(\\) did not end the process in 3 s: an exit handler|--library^Z:${kx_faulty_dir}/exit-hang/KX_MsgClient.dll^exit.clean"
    "static-thread|1|exit.clean=.*then in exit\\(\\), std::terminate called without an exception|--library^Z:${kx_faulty_dir}/static-thread/KX_MsgClient.dll^exit.clean"
    "bench|0|output=Measured under Wine .*not Windows figures|--bench^--bench-count^200"
)
foreach(run IN LISTS kx_check_runs)
    string(REPLACE "|" ";" parts "${run}")
    list(GET parts 0 name)
    list(GET parts 1 status)
    list(GET parts 2 expect)
    list(GET parts 3 options)
    string(REPLACE "^" ";" expect "${expect}")
    string(REPLACE "^" ";" options "${options}")
    add_test(NAME windows.check.${name}
             COMMAND ${kx_check_test} ${kx_check_out}/${name} ${status} ${expect} -- ${kx_wine}
                     $<TARGET_FILE:KX_MsgClient_Check> ${options})
endforeach()
# Wine reads the arguments in the locale's character set.
set_tests_properties(windows.check.beyond-ascii PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8")

# What the DLLs export and need: the entry function alone, by its plain name;
# the C library needs no C++ run-time.
add_test(NAME windows.exports
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/kx_windows_exports.sh ${CMAKE_OBJDUMP}
                 $<TARGET_FILE:KX_MsgClient> $<TARGET_FILE:KX_CLibrary> $<TARGET_FILE:kx_windows_driver>)

# Everything above runs under Wine (label wine): a machine whose Wine cannot
# start fails windows.wine, and these do not run.
get_directory_property(kx_windows_tests TESTS)
list(REMOVE_ITEM kx_windows_tests windows.wine windows.exports)
set_tests_properties(${kx_windows_tests} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300 LABELS wine)
set_tests_properties(windows.wine PROPERTIES TIMEOUT 300 LABELS wine)

# The contract for the MSVC ABI, by clang, header-only: layout facts and slots.
add_test(NAME windows.msvc-abi
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/msvc-abi/kx_msvc_abi_test.sh ${PROJECT_SOURCE_DIR}/contract
                 ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(windows.msvc-abi PROPERTIES TIMEOUT 120)

# The ZIP for library authors.
add_test(NAME windows.package
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/kx_windows_package_test.sh ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR}
                 ${CMAKE_BINARY_DIR}/package-test)
set_tests_properties(windows.package PROPERTIES TIMEOUT 120)

# The checker's platform room: a library with a missing dependency (its helper
# DLL lies elsewhere) and one without the entry, from the faulty source.
add_library(KX_WindowsFaultyHelper SHARED ${PROJECT_SOURCE_DIR}/tests/check/uKX_FaultyHelper.cpp)
set_target_properties(KX_WindowsFaultyHelper PROPERTIES
    OUTPUT_NAME KX_FaultyHelper PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/faulty-helper
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/faulty-helper)
foreach(fault MISSING_DEP NO_ENTRY)
    string(TOLOWER ${fault} name)
    add_library(KX_WindowsPlatform_${name} SHARED ${PROJECT_SOURCE_DIR}/tests/check/uKX_FaultyLib.cpp)
    target_compile_definitions(KX_WindowsPlatform_${name} PRIVATE KX_MSGCLIENT_BUILD KX_FAULT_${fault})
    target_link_libraries(KX_WindowsPlatform_${name} PRIVATE KX_MsgClientContract Threads::Threads)
    target_link_options(KX_WindowsPlatform_${name} PRIVATE "LINKER:--kill-at")
    set_target_properties(KX_WindowsPlatform_${name} PROPERTIES
        OUTPUT_NAME KX_MsgClient PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/platform/${name}
        ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/platform/${name})
endforeach()
target_link_libraries(KX_WindowsPlatform_missing_dep PRIVATE KX_WindowsFaultyHelper)
add_test(NAME windows.check.platform
         COMMAND ${kx_wine} $<TARGET_FILE:kx_check_platform_test> Z:$<TARGET_FILE:KX_MsgClient>
                 Z:$<TARGET_FILE:KX_CLibrary> Z:$<TARGET_FILE:KX_WindowsPlatform_missing_dep>
                 Z:$<TARGET_FILE:KX_WindowsPlatform_no_entry> Z:${CMAKE_BINARY_DIR}/platform)
set_tests_properties(windows.check.platform PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300 LABELS wine)
