# What `cmake --install` puts where, in three components that become the three
# Debian packages (KX_Packaging.cmake):
#   program  the program, the stand-in library, KX_MsgClient_Check, the desktop
#            entry and the AppStream metadata
#   nats     the NATS library, KX_MsgService, its systemd unit and settings,
#            and the sample nats-server configuration
#   dev      the contract header, the helper header, the CMake package and
#            the pkg-config file, for authors of libraries
# The directories that add targets install them themselves; the top-level
# CMakeLists.txt names the component of each (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME)
# and includes this file after them.
#
# Layout under the prefix: bin/ holds the programs; the libraries are private,
# out of the loader's default path and cache, one folder each, as both are
# named libKX_MsgClient.so: lib/KX_MsgClient/standin/ holds the stand-in, found
# by the program and by KX_MsgClient_Check through their RUNPATH
# $ORIGIN/../lib/KX_MsgClient/standin (so a library put there in its place is
# found the same way), lib/KX_MsgClient/nats/ the NATS library (chosen with
# LD_LIBRARY_PATH). With the prefix /usr, settings go to /etc and the
# update folder to /var/lib; under any other prefix to <prefix>/etc and
# <prefix>/var/lib, so that a trial install never touches the system.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KX_INCLUDE_DIR "${CMAKE_INSTALL_INCLUDEDIR}/KX_MsgClient")
# Arch-independent: the package holds headers and text only.
set(KX_CMAKE_DIR "${CMAKE_INSTALL_DATADIR}/cmake/KX_MsgClient")
set(KX_PKGCONFIG_DIR "${CMAKE_INSTALL_DATADIR}/pkgconfig")
set(KX_SERVICE_UNIT_DIR "lib/systemd/system")

# Installs aFiles into aSubdir of the system folder aKind (etc or var/lib):
# /etc or /var/lib when installing to /usr, <prefix>/... otherwise. Decided
# when installing, because CPack installs to /usr whatever the configured
# prefix. Without FILES it makes the folder alone, with DIRECTORY_MODE (a
# list of permissions as install() takes them) or 0755.
function(kx_install_system aKind aSubdir aComponent)
    cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "FILES;DIRECTORY_MODE")
    if(NOT arg_DIRECTORY_MODE)
        set(arg_DIRECTORY_MODE OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
    get_filename_component(parent "${aSubdir}" DIRECTORY)
    get_filename_component(leaf "${aSubdir}" NAME)
    # An empty folder of that name in the build tree, copied with its mode.
    string(MAKE_C_IDENTIFIER "${aKind}/${aSubdir}" key)
    set(empty "${CMAKE_BINARY_DIR}/cmake/kx-empty/${key}/${leaf}")
    file(MAKE_DIRECTORY "${empty}")
    set(files "")
    if(arg_FILES)
        set(files "file(INSTALL DESTINATION \"\${kx_dir}/${aSubdir}\" TYPE FILE FILES ${arg_FILES})")
    endif()
    install(CODE "
        if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
            set(kx_dir \"/${aKind}\")
        else()
            set(kx_dir \"\${CMAKE_INSTALL_PREFIX}/${aKind}\")
        endif()
        file(INSTALL DESTINATION \"\${kx_dir}/${parent}\" TYPE DIRECTORY FILES \"${empty}\"
             DIR_PERMISSIONS ${arg_DIRECTORY_MODE})
        ${files}
        " COMPONENT ${aComponent})
endfunction()

# The Debian packages' names, and what each carries in share/doc/<name>/: the
# copyright and the changelog, compressed as Debian wants it.
set(KX_PACKAGE_program kx-msgclient-test)
set(KX_PACKAGE_nats kx-msgclient-nats)
set(KX_PACKAGE_dev kx-msgclient-dev)
set(KX_PACKAGE_MAINTAINER "KX_MsgClient_Test developers <kx-msgclient-test@users.noreply.github.com>"
    CACHE STRING "The maintainer named in the Debian packages and their changelogs")
find_program(KX_GZIP gzip REQUIRED)
foreach(component program nats dev)
    set(KX_PACKAGE "${KX_PACKAGE_${component}}")
    set(doc "${CMAKE_BINARY_DIR}/cmake/doc/${KX_PACKAGE}")
    configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${doc}/changelog @ONLY)
    execute_process(COMMAND ${KX_GZIP} -9nf ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${doc}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KX_PACKAGE} COMPONENT ${component})
endforeach()

# Manual pages, compressed as Debian wants them.
function(kx_install_man aPage aComponent)
    set(out "${CMAKE_BINARY_DIR}/cmake/man/${aPage}")
    configure_file(${CMAKE_SOURCE_DIR}/packaging/man/${aPage} ${out} COPYONLY)
    execute_process(COMMAND ${KX_GZIP} -9nf ${out} COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${aComponent})
endfunction()

# --- program -------------------------------------------------------------
kx_install_man(KX_MsgClient_Test.1 program)
kx_install_man(KX_MsgClient_Check.1 program)
set(KX_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/KX_MsgClient/standin")
install(TARGETS KX_MsgClient LIBRARY DESTINATION ${KX_PRIVATE_LIBDIR} COMPONENT program)
# Installed programs carry only this RUNPATH, none of the build tree's.
file(RELATIVE_PATH kx_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${KX_PRIVATE_LIBDIR})
set_target_properties(KX_MsgClient_Test KX_MsgClient_Check PROPERTIES INSTALL_RPATH "\$ORIGIN/${kx_bin_to_lib}")

configure_file(${CMAKE_SOURCE_DIR}/shell/${KX_APP_ID}.desktop.in ${CMAKE_BINARY_DIR}/shell/${KX_APP_ID}.desktop @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/shell/${KX_APP_ID}.metainfo.xml.in ${CMAKE_BINARY_DIR}/shell/${KX_APP_ID}.metainfo.xml
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/shell/${KX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT program)
install(FILES ${CMAKE_BINARY_DIR}/shell/${KX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        COMPONENT program)

# --- nats ----------------------------------------------------------------
kx_install_man(KX_MsgService.1 nats)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kx-msgservice.service DESTINATION ${KX_SERVICE_UNIT_DIR} COMPONENT nats)
install(FILES ${CMAKE_SOURCE_DIR}/natsclient/kx-nats-server.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KX_PACKAGE_nats}/examples COMPONENT nats)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/README.service
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KX_PACKAGE_nats} COMPONENT nats)
kx_install_system(etc kx-msgservice nats FILES "${CMAKE_SOURCE_DIR}/packaging/kx-msgservice.conf")
# Root's alone: the secrets that systemd hands to the service.
kx_install_system(etc kx-msgservice/credentials nats DIRECTORY_MODE OWNER_READ OWNER_WRITE OWNER_EXECUTE)
kx_install_system(var/lib kx-msgservice/updates nats)

# --- dev -----------------------------------------------------------------
install(FILES ${CMAKE_SOURCE_DIR}/contract/uKX_MsgClientIntf.h ${CMAKE_SOURCE_DIR}/contract/uKX_MsgClientImpl.h
              ${CMAKE_SOURCE_DIR}/contract/uKX_MsgClientIntf_c.h
        DESTINATION ${KX_INCLUDE_DIR} COMPONENT dev)

set(KX_CHECK_PROGRAM "${CMAKE_INSTALL_BINDIR}/KX_MsgClient_Check")
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KX_MsgClientConfig.cmake.in
    ${CMAKE_BINARY_DIR}/cmake/KX_MsgClientConfig.cmake
    INSTALL_DESTINATION ${KX_CMAKE_DIR}
    PATH_VARS KX_INCLUDE_DIR KX_CHECK_PROGRAM)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/KX_MsgClientConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/cmake/KX_MsgClientConfig.cmake ${CMAKE_BINARY_DIR}/cmake/KX_MsgClientConfigVersion.cmake
        DESTINATION ${KX_CMAKE_DIR} COMPONENT dev)

file(RELATIVE_PATH KX_PC_PREFIX_FROM_PCDIR /prefix/${KX_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" KX_PC_PREFIX_FROM_PCDIR "${KX_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kx-msgclient.pc.in ${CMAKE_BINARY_DIR}/cmake/kx-msgclient.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/kx-msgclient.pc DESTINATION ${KX_PKGCONFIG_DIR} COMPONENT dev)
