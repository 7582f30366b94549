# The installed layout and the defaults compiled into the programs.
#
#   bin/                         programs
#   lib/<multiarch>/             librixsdk.so (with its soname) and the SDK's CMake package
#   lib/<multiarch>/rix/         private libraries and modules: the update engine, the panel's
#                                window module, libkipc, libnetprobe, libcrashwire, the samples
#   include/rixsdk/              the SDK headers
#   share/rix/                   page data (RIXHTML)
#   share/doc/rix/               documentation
#   share/man/man1/              manual pages made from every program's --help
#
# The folders a running system keeps (configuration, state, runtime root) are
# compiled in from the install prefix and can be overridden by RIX_CONFIG_DIR,
# RIX_REGISTRY and RIX_RUNTIME_DIR at run time.

set(RIX_INSTALL_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/rix")
set(RIX_DEFAULT_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/rix"
    CACHE STRING "Configuration folder used when RIX_CONFIG_DIR is not set")
set(RIX_DEFAULT_STATE_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/rix"
    CACHE STRING "State folder (registry database) used when RIX_REGISTRY is not set")
# The runtime root is where programs of every account meet: one folder per machine.
set(RIX_DEFAULT_RUNTIME_DIR "/run/rix"
    CACHE STRING "Machine-wide runtime root used when RIX_RUNTIME_DIR is not set")

# The loopback port of the listener's HTTP command port, on in the package's
# default options (the unit), so that commands reach the manager out of the box.
set(RIX_DEFAULT_KVLISTEN_HTTP_PORT 8090
    CACHE STRING "Loopback HTTP command port of kvlisten in the unit's default options")

# How a program finds the private library folder from its own folder, so that
# a relocated prefix keeps working.
file(RELATIVE_PATH RIX_PRIVATE_LIB_FROM_BIN "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}"
     "${CMAKE_INSTALL_PREFIX}/${RIX_INSTALL_PRIVATE_LIBDIR}")

# Installed programs find librixsdk.so in the library folder; the private
# libraries link to nothing of their own folder but keep it for their peers.
set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

# Two generated headers: the version (the same in every build tree) and the
# default folders (which depend on the prefix).
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in
               ${CMAKE_BINARY_DIR}/generated/rix/build_info.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/install_dirs.h.in
               ${CMAKE_BINARY_DIR}/generated/rix/install_dirs.h @ONLY)
add_library(rix_build_info INTERFACE)
target_include_directories(rix_build_info INTERFACE ${CMAKE_BINARY_DIR}/generated)
