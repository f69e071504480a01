# Debian packages of the three install components (KX_Install.cmake):
#   cmake --build <build> --target package      (or: cd <build> && cpack)
# makes kx-msgclient-test, kx-msgclient-nats and kx-msgclient-dev .deb files in
# <build>/packages/. Their dependencies come from the binaries (dpkg-shlibdeps),
# their version from the project's version record.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kx-msgclient)
set(CPACK_PACKAGE_VENDOR "The KX_MsgClient_Test developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPack's own default, so that it does not put a summary of its own before
# each package's description below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 2)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program nats dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The stand-in and the NATS library are private (lib/KX_MsgClient/*/): only the
# program and the checker find them, through their RUNPATH. No shlibs file, and
# no ldconfig: they are not in the loader's cache.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# Each description: the summary line, then the long text (CPack indents it;
# an empty line starts a paragraph).
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ${KX_PACKAGE_program})
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "test program for message-client libraries
KX_MsgClient_Test opens test windows that each register with a
message-client library (libKX_MsgClient.so) as a listener, send logins, a
burst of ten logins and an update request, and show what comes back.

This package holds the program, a stand-in library so that it runs as it
is, and KX_MsgClient_Check, which checks a library against the contract case
by case.")

set(CPACK_DEBIAN_NATS_PACKAGE_NAME ${KX_PACKAGE_nats})
set(CPACK_DEBIAN_NATS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_NATS_PACKAGE_SUGGESTS "nats-server")
set(CPACK_DEBIAN_NATS_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/cmake/control/nats/conffiles)
set(CPACK_DEBIAN_NATS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_NATS_DESCRIPTION "message-client library over NATS, and its service
A libKX_MsgClient.so that sends the requests of KX_MsgClient_Test over a
NATS broker, and KX_MsgService, which answers them; several services form a
queue group.

This package holds the library (in /usr/lib/KX_MsgClient/nats/, chosen with
LD_LIBRARY_PATH), KX_MsgService with a hardened systemd unit
(kx-msgservice.service, not enabled) and its settings in /etc/kx-msgservice/,
and a sample nats-server configuration with TLS, users and permissions.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KX_PACKAGE_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${KX_PACKAGE_program} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "contract for authors of message-client libraries
The C++ header that a libKX_MsgClient.so is built against (C++11 or later),
and a helper header that writes QueryInterface, AddRef and Release.

find_package(KX_MsgClient 1.0 CONFIG REQUIRED) gives the target KX::Contract
and kx_msgclient_add_check(), which runs KX_MsgClient_Check on a library as a
ctest test; kx-msgclient.pc serves builds without CMake.")

# Settings in /etc are the administrator's: dpkg keeps their changes.
file(WRITE ${CMAKE_BINARY_DIR}/cmake/control/nats/conffiles "/etc/kx-msgservice/kx-msgservice.conf\n")

include(CPack)
