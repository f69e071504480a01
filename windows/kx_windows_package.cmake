# The ZIP for library authors on Windows (cmake --build ... --target package):
#   README-Windows.md
#   bin/       KX_MsgClient_Check.exe, KX_MsgClient.dll (the stand-in), the
#              driver, the MinGW-w64 run-time
#   lib/       KX_MsgClient.lib (import library), KX_MsgClient.def (the export)
#   include/   uKX_MsgClientIntf.h, uKX_MsgClientIntf_c.h
#   examples/c-library/  the C library's source and its KX_MsgClient.dll
include(GNUInstallDirs)
set(kx_zip windows_sdk)
install(TARGETS KX_MsgClient RUNTIME DESTINATION bin ARCHIVE DESTINATION lib COMPONENT ${kx_zip})
install(TARGETS kx_windows_driver KX_MsgClient_Check RUNTIME DESTINATION bin COMPONENT ${kx_zip})
install(FILES ${kx_runtime_dlls} DESTINATION bin COMPONENT ${kx_zip})
install(FILES ${PROJECT_SOURCE_DIR}/standin/KX_StandIn.def DESTINATION lib RENAME KX_MsgClient.def COMPONENT ${kx_zip})
install(FILES ${PROJECT_SOURCE_DIR}/contract/uKX_MsgClientIntf.h ${PROJECT_SOURCE_DIR}/contract/uKX_MsgClientIntf_c.h
        DESTINATION include COMPONENT ${kx_zip})
install(FILES ${PROJECT_SOURCE_DIR}/examples/c-library/kx_c_library.c $<TARGET_FILE:KX_CLibrary>
        DESTINATION examples/c-library COMPONENT ${kx_zip})
install(FILES README-Windows.md DESTINATION . COMPONENT ${kx_zip})

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(kx_bits win32)
else()
    set(kx_bits win64)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME KX_MsgClient_SDK)
set(CPACK_PACKAGE_VENDOR "KX_MsgClient_Test")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "KX_MsgClient_SDK-${PROJECT_VERSION}-${kx_bits}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL ${kx_zip})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
