# What `cmake --install` puts beside the library and the tools, and the Debian
# packages that `cpack -G DEB` makes of it. Six install components, one per
# package:
#   Runtime      libkalmo1     the shared library with its SONAME link
#   Development  libkalmo-dev  kalmo.h, the unversioned link, the CMake package
#                              kalmo::kalmo and the pkg-config file kalmo.pc
#   Tools        kalmo-tools   kalmo and kalmo-sim, their man pages and the
#                              bash completion
#   Wireshark    kalmo-wireshark  the Wireshark dissector, a plugin for the
#                              Wireshark it was built against
#                              (tools/wireshark/CMakeLists.txt)
#   Agent        kalmo-agent  kalmo-agent with its systemd unit, man page,
#                              completion and example configuration
#                              (tools/agent/CMakeLists.txt)
#   Python       python3-kalmo the Python package kalmo, when
#                              KALMO_PYTHON_INSTALL_DIR names its folder
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# ---- CMake package -----------------------------------------------------------

set(KALMO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kalmo)
install(EXPORT kalmoTargets NAMESPACE kalmo:: FILE kalmoTargets.cmake
        DESTINATION ${KALMO_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kalmoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kalmoConfig.cmake INSTALL_DESTINATION ${KALMO_CMAKE_DIR})
# The ABI follows the SONAME: a host built against 1.x runs with any 1.y.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kalmoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kalmoConfig.cmake ${PROJECT_BINARY_DIR}/kalmoConfigVersion.cmake
        DESTINATION ${KALMO_CMAKE_DIR} COMPONENT Development)

# ---- pkg-config --------------------------------------------------------------

# The prefix is the one of the install step, not of the configuration, so
# that `cmake --install --prefix DIR` gives a kalmo.pc that points into DIR.
set(KALMO_PC_PREFIX "@KALMO_PC_PREFIX@")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KALMO_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KALMO_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kalmo.pc.in ${PROJECT_BINARY_DIR}/kalmo.pc.in @ONLY)
install(CODE "
  set(KALMO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/kalmo.pc.in\" \"${PROJECT_BINARY_DIR}/pkgconfig/kalmo.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/pkgconfig/kalmo.pc\")
" COMPONENT Development)

if(NOT WIN32)
  find_program(KALMO_GZIP gzip REQUIRED)
endif()

# ---- tools: simulator, man pages, completion, dissector ----------------------

if(KALMO_BUILD_TOOLS AND NOT WIN32)
  if(TARGET kalmo-sim)
    install(TARGETS kalmo-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  endif()
  set(KALMO_MAN_PAGES)
  set(pages kalmo.1 kalmo-sim.1)
  if(TARGET kalmo-agent)
    list(APPEND pages kalmo-agent.8)
  endif()
  foreach(page IN LISTS pages)
    set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${KALMO_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/docs/man/${page} > ${compressed}
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page} VERBATIM)
    list(APPEND KALMO_MAN_PAGES ${compressed})
  endforeach()
  add_custom_target(kalmo_man_pages ALL DEPENDS ${KALMO_MAN_PAGES})
  install(FILES ${PROJECT_BINARY_DIR}/man/kalmo.1.gz ${PROJECT_BINARY_DIR}/man/kalmo-sim.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools)
  if(TARGET kalmo-agent)
    install(FILES ${PROJECT_BINARY_DIR}/man/kalmo-agent.8.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT Agent)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/kalmo.bash RENAME kalmo
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT Tools)
endif()

# ---- Python binding ------------------------------------------------------------

# The pure-Python package, without bytecode (it is compiled where it is
# installed: python3-kalmo's maintainer scripts) and without a copy of the
# library, which the system's loader finds by its SONAME. Only where asked
# for, since where Python looks for packages depends on the distribution
# (lib/python3/dist-packages on Debian: the deb preset).
set(KALMO_PYTHON_INSTALL_DIR "" CACHE STRING
    "Folder below the prefix to install the Python package kalmo in (lib/python3/dist-packages); empty: not installed")
if(KALMO_PYTHON_INSTALL_DIR AND NOT WIN32)
  set(KALMO_PY_PACKAGE ${PROJECT_SOURCE_DIR}/bindings/python/src/kalmo)
  file(GLOB KALMO_PY_MODULES CONFIGURE_DEPENDS ${KALMO_PY_PACKAGE}/*.py)
  list(SORT KALMO_PY_MODULES)
  install(FILES ${KALMO_PY_MODULES} ${KALMO_PY_PACKAGE}/py.typed
          DESTINATION ${KALMO_PYTHON_INSTALL_DIR}/kalmo COMPONENT Python)
  # The distribution's metadata, so that importlib.metadata and pip know the
  # package (and pip, finding no RECORD, leaves dpkg's files alone).
  file(STRINGS ${PROJECT_SOURCE_DIR}/bindings/python/pyproject.toml KALMO_PY_DESCRIPTION
       REGEX "^description = " LIMIT_COUNT 1)
  string(REGEX REPLACE "^description = \"(.*)\"$" "\\1" KALMO_PY_DESCRIPTION "${KALMO_PY_DESCRIPTION}")
  set(KALMO_PY_DIST_INFO ${PROJECT_BINARY_DIR}/python/kalmo-${PROJECT_VERSION}.dist-info)
  file(WRITE ${KALMO_PY_DIST_INFO}/METADATA
       "Metadata-Version: 2.1\nName: kalmo\nVersion: ${PROJECT_VERSION}\n"
       "Summary: ${KALMO_PY_DESCRIPTION}\nLicense: MIT\nRequires-Python: >=3.9\n")
  install(FILES ${KALMO_PY_DIST_INFO}/METADATA
          DESTINATION ${KALMO_PYTHON_INSTALL_DIR}/kalmo-${PROJECT_VERSION}.dist-info COMPONENT Python)
endif()

# ---- documents of each package ----------------------------------------------

if(NOT WIN32)
  # Every Debian package carries its copyright file and, compressed, the
  # changelog; the development package also the API reference.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
    COMMAND ${KALMO_GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/debian/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog VERBATIM)
  add_custom_target(kalmo_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
  set(KALMO_PACKAGE_OF_Runtime libkalmo1)
  set(KALMO_PACKAGE_OF_Development libkalmo-dev)
  set(KALMO_PACKAGE_OF_Tools kalmo-tools)
  set(KALMO_PACKAGE_OF_Agent kalmo-agent)
  set(KALMO_PACKAGE_OF_Wireshark kalmo-wireshark)
  set(KALMO_COMPONENTS Runtime Development)
  if(KALMO_BUILD_TOOLS)
    list(APPEND KALMO_COMPONENTS Tools Wireshark)
  endif()
  if(TARGET kalmo-agent)
    list(APPEND KALMO_COMPONENTS Agent)
  endif()
  set(KALMO_PACKAGE_OF_Python python3-kalmo)
  if(KALMO_PYTHON_INSTALL_DIR)
    list(APPEND KALMO_COMPONENTS Python)
  endif()
  foreach(component IN LISTS KALMO_COMPONENTS)
    set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KALMO_PACKAGE_OF_${component}})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
            DESTINATION ${docdir} COMPONENT ${component})
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/api.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkalmo-dev COMPONENT Development)
  if(KALMO_PYTHON_INSTALL_DIR)
    install(FILES ${PROJECT_SOURCE_DIR}/bindings/python/README.md
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-kalmo COMPONENT Python)
  endif()
endif()

# ---- Debian packages ---------------------------------------------------------

set(CPACK_PACKAGE_NAME kalmo)
set(CPACK_PACKAGE_VENDOR "kalmo")
set(CPACK_PACKAGE_CONTACT "kalmo maintainers <kalmo@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The summary left at CPack's default, so that CPack does not put it above
# each package's own synopsis (the first line of its description below).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
# The install prefix of the configuration (/usr for packages: cmake --preset deb),
# with the files staged under DESTDIR, so that kalmo.pc names the real prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KALMO_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kalmo)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Packages of the same sources are the same bytes whenever they are built
# (with SOURCE_DATE_EPOCH in the environment of cpack for the files' times).
# The tools need libkalmo.so.1 of this build; their dependency on libkalmo1
# is stated below, since no installed package yet describes the library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# CPack before 3.31 writes no Multi-Arch field: it goes on the line after the
# section. Both library packages can be installed for several architectures
# side by side (libkalmo-dev's files outside the architecture's library
# folder are the same for every architecture).
set(KALMO_MULTIARCH_SAME "\nMulti-Arch: same")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkalmo1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs${KALMO_MULTIARCH_SAME}")
# A symbols file and a shlibs file, so that packages built against the
# library depend on libkalmo1 of at least the version that brought the
# functions they use, and the ldconfig trigger. CPack's own shlibs step (and
# its dpkg-shlibdeps run on a package with a library in it) would add
# maintainer scripts that call ldconfig a second time, so libkalmo1's files
# are written here and its dependencies found at packaging time
# (KalmoCPackProject.cmake).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/libkalmo1.shlibs.in
               ${PROJECT_BINARY_DIR}/debian/libkalmo1/shlibs @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/libkalmo1.symbols
               ${PROJECT_BINARY_DIR}/debian/libkalmo1/symbols COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/libkalmo1/shlibs ${PROJECT_BINARY_DIR}/debian/libkalmo1/symbols
    ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/KalmoCPackProject.cmake
     INPUT ${CMAKE_CURRENT_LIST_DIR}/KalmoCPackProject.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/KalmoCPackProject.cmake)
# Descriptions: the first line is the synopsis, an empty line separates
# paragraphs (CPack indents the lines and writes the " ." itself).
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "library to discover and set up networked readers
kalmo finds network-attached readers on the local networks of its host with
UDP multicast discovery, keeps the list of the readers that answered, hands
out their settings as records or as XML or CSV text, watches them in
background workers and sends a reader new IPv4 settings.

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkalmo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel${KALMO_MULTIARCH_SAME}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libkalmo1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "development files of the kalmo reader discovery library
kalmo finds network-attached readers on the local networks of its host with
UDP multicast discovery and sends them new IPv4 settings.

This package holds the header kalmo.h, the CMake package (kalmo::kalmo),
the pkg-config file kalmo.pc and the API reference.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kalmo-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libkalmo1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "kalmo-wireshark")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "tools to discover, watch and set up networked readers
kalmo finds network-attached readers on the local networks of its host with
UDP multicast discovery and sends them new IPv4 settings.

This package holds the command-line tool kalmo (discover, watch, setup,
interfaces), the reader simulator kalmo-sim for tests in private network
namespaces, their manual pages and bash completion for kalmo.")

# The plugin is for one Wireshark version, which its dependency on that
# Wireshark's library (found by dpkg-shlibdeps) pins.
set(CPACK_DEBIAN_WIRESHARK_PACKAGE_NAME kalmo-wireshark)
set(CPACK_DEBIAN_WIRESHARK_PACKAGE_SECTION "net${KALMO_MULTIARCH_SAME}")
set(CPACK_DEBIAN_WIRESHARK_PACKAGE_ENHANCES "wireshark, tshark")
set(CPACK_COMPONENT_WIRESHARK_DESCRIPTION "Wireshark dissector of the kalmo reader telegrams
kalmo finds network-attached readers on the local networks of its host with
UDP multicast discovery and sends them new IPv4 settings.

This package holds a Wireshark plugin that dissects kalmo's telegrams
(discovery requests, IPv4 and IPv6 answers, setup telegrams) with their
fields and expert information, which Wireshark and tshark load at start.")

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME kalmo-agent)
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "libkalmo1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_AGENT_DESCRIPTION "daemon that publishes a site's networked readers on an MQTT broker
kalmo finds network-attached readers on the local networks of its host with
UDP multicast discovery and sends them new IPv4 settings.

This package holds kalmo-agent, which follows a site's readers on every
interface and keeps them on an MQTT broker as retained topics, with events
and optional remote setup; its systemd unit (installed, not enabled), manual
page, bash completion and an example configuration.")

# Pure Python for any architecture, run by the native python3, which loads
# libkalmo1's library into its own process: both of this architecture.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kalmo)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.9~), libkalmo1 (= ${PROJECT_VERSION})")
# Bytecode compiled after installation and removed before removal, as
# dh_python3's maintainer scripts do.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/python3-kalmo/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/python3-kalmo/prerm)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python binding of the kalmo reader discovery library
kalmo finds network-attached readers on the local networks of its host with
UDP multicast discovery and sends them new IPv4 settings.

This package holds the Python 3 package kalmo, a typed ctypes binding of the
library: discovery over several interfaces at once, watchers with events
(also for asyncio), the readers as records or as XML or CSV text, and setup
with the checks of the kalmo tool.")

include(CPack)
