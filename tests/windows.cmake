# The black-box tests built for Windows (cross build) and run under wine:
# the API tests and the network tests, through the public header against
# kalmo.dll, each test case in a private network namespace with a wineserver
# of its own (scripts/wine-run), the Linux reader simulator as the peer.
#
# The Linux side comes from a Linux build tree: KALMO_LINUX_BUILD_DIR must hold
# tools/sim/kalmo-sim and tests/net/kalmo-sim-broker (the ci preset's tree).

# GoogleTest from Debian's sources, compiled by the cross compiler; never the
# build machine's headers or libraries.
set(KALMO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
if(NOT EXISTS ${KALMO_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${KALMO_GTEST_SOURCE_DIR}: install googletest")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${KALMO_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

set(KALMO_LINUX_BUILD_DIR "${PROJECT_SOURCE_DIR}/build/ci" CACHE PATH
    "Linux build tree with kalmo-sim and kalmo-sim-broker")
set(KALMO_WINE_TEMPLATE "${PROJECT_SOURCE_DIR}/build/wine-prefix" CACHE PATH
    "Prepared wine prefix that every test run overlays")
set(KALMO_NET_VETH 2 CACHE STRING "Number of veth test networks that each network test gets")
set(KALMO_SIM_EXECUTABLE ${KALMO_LINUX_BUILD_DIR}/tools/sim/kalmo-sim)
set(KALMO_SIM_BROKER ${KALMO_LINUX_BUILD_DIR}/tests/net/kalmo-sim-broker)

set(KALMO_WINE_RUN ${PROJECT_SOURCE_DIR}/scripts/wine-run --template ${KALMO_WINE_TEMPLATE})
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KALMO_WINE_PREFIX_NAME "wine64.")
else()
  set(KALMO_WINE_PREFIX_NAME "wine32.")
endif()

# A test program: statically linked runtime, next to kalmo.dll; a crash ends it
# with a failing status (windows_crash_status.cpp).
function(kalmo_windows_test target)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/windows_crash_status.cpp)
  target_link_libraries(${target} PRIVATE kalmo GTest::gtest GTest::gtest_main)
  target_link_options(${target} PRIVATE -static)
  kalmo_warnings(${target})
endfunction()

add_executable(kalmo_api_tests
  api/argument_checks_test.cpp
  api/error_text_test.cpp
  api/config_file_win32_test.cpp)
kalmo_windows_test(kalmo_api_tests)
target_compile_definitions(kalmo_api_tests PRIVATE KALMO_LIBRARY_NAME="$<TARGET_FILE_NAME:kalmo>")
set_target_properties(kalmo_api_tests PROPERTIES CROSSCOMPILING_EMULATOR "${KALMO_WINE_RUN};--")
gtest_discover_tests(kalmo_api_tests
  TEST_PREFIX "${KALMO_WINE_PREFIX_NAME}api."
  NO_PRETTY_VALUES
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 120)

add_executable(kalmo_net_tests
  net/callback_rules_test.cpp
  net/discover_once_test.cpp
  net/setup_test.cpp
  net/worker_test.cpp
  net/unload_win32_test.cpp
  net/net_fixture_common.cpp
  net/net_fixture_win32.cpp)
kalmo_windows_test(kalmo_net_tests)
target_include_directories(kalmo_net_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(kalmo_net_tests PRIVATE ws2_32)
target_compile_definitions(kalmo_net_tests PRIVATE
  KALMO_SIM_PATH="${KALMO_SIM_EXECUTABLE}"
  KALMO_LIBRARY_PATH="$<TARGET_FILE_NAME:kalmo>"
  KALMO_LIBRARY_NAME="$<TARGET_FILE_NAME:kalmo>")
set_target_properties(kalmo_net_tests PROPERTIES CROSSCOMPILING_EMULATOR
  "${KALMO_WINE_RUN};--veth;${KALMO_NET_VETH};--broker;${KALMO_SIM_BROKER};--")
gtest_discover_tests(kalmo_net_tests
  TEST_PREFIX "${KALMO_WINE_PREFIX_NAME}net."
  NO_PRETTY_VALUES
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 240)

# kalmo.exe end to end: the tool's own tests (tests/cli, a Linux program from
# the Linux tree) run kalmo.exe under wine in place of the Linux tool, beside
# the wineserver of their namespace (scripts/wine-run --linux).
if(TARGET kalmo_cli)
  set(KALMO_CLI_TESTS_LINUX ${KALMO_LINUX_BUILD_DIR}/tests/cli/kalmo_cli_tests)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(loader /usr/lib/wine/wine64)
  else()
    set(loader /usr/lib/wine/wine)
  endif()
  set(KALMO_TOOL_UNDER_WINE ${CMAKE_BINARY_DIR}/kalmo-under-wine)
  file(GENERATE OUTPUT ${KALMO_TOOL_UNDER_WINE}
    CONTENT "#!/bin/sh
# kalmo.exe under the wine of this namespace: only beside the wineserver that
# scripts/wine-run --linux started in it.
[ \"$KALMO_WINE_READY\" = 1 ] && [ -n \"$WINEPREFIX\" ] || { echo 'kalmo-under-wine: not inside scripts/wine-run' >&2; exit 126; }
exec ${loader} $<TARGET_FILE:kalmo_cli> \"$@\"
"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # Not under wine, with the reason:
  #  - WatchLineFormsAndItsOtherWaysToEnd ends one watch with SIGTERM, which a
  #    Windows program never gets (its stop requests are the console's);
  #  - WatchReportsEachReaderOnceAtTheStart gives --exec a command in POSIX
  #    shell syntax ($KALMO_EVENT), which cmd.exe does not read;
  #  - SetupRefusesBadValuesAndSendsNothing has a case with an argument that
  #    is not valid UTF-8, which a Windows command line (UTF-16) cannot carry;
  #  - TheProgressLineIsRedrawnAtMostTenTimesASecond, and the tests of what
  #    reaches a terminal, read a terminal, which wine renders through a
  #    console emulation of its own.
  set(KALMO_CLI_NOT_UNDER_WINE WatchLineFormsAndItsOtherWaysToEnd WatchReportsEachReaderOnceAtTheStart
      SetupRefusesBadValuesAndSendsNothing TheProgressLineIsRedrawnAtMostTenTimesASecond
      DiscoverShowsHostileNamesHarmlesslyOnATerminal WatchGuardsItsCsvAndEscapesOnATerminal)
  foreach(source cli_discover_test.cpp cli_setup_test.cpp cli_watch_test.cpp cli_edge_test.cpp
          cli_hostile_test.cpp)
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/cli/${source} cases REGEX "^TEST_F\\(Cli[A-Za-z]*Test, [A-Za-z0-9_]+\\)")
    foreach(line IN LISTS cases)
      string(REGEX REPLACE "^TEST_F\\((Cli[A-Za-z]*Test), ([A-Za-z0-9_]+)\\).*" "\\1" fixture "${line}")
      string(REGEX REPLACE "^TEST_F\\((Cli[A-Za-z]*Test), ([A-Za-z0-9_]+)\\).*" "\\2" name "${line}")
      if(name IN_LIST KALMO_CLI_NOT_UNDER_WINE)
        continue()
      endif()
      add_test(NAME ${KALMO_WINE_PREFIX_NAME}cli.${name}
               COMMAND ${KALMO_WINE_RUN} --veth 2 --linux -- ${KALMO_CLI_TESTS_LINUX} --gtest_filter=${fixture}.${name})
      set_tests_properties(${KALMO_WINE_PREFIX_NAME}cli.${name} PROPERTIES TIMEOUT 180
        ENVIRONMENT "KALMO_CLI_UNDER_TEST=${KALMO_TOOL_UNDER_WINE}")
    endforeach()
  endforeach()
endif()

# kalmo.exe ui end to end: the console's tests (tests/ui, a Linux program
# from the Linux tree: the client of the page and its API) against kalmo.exe
# under wine, in the same namespace.
if(TARGET kalmo_cli)
  set(KALMO_UI_TESTS_LINUX ${KALMO_LINUX_BUILD_DIR}/tests/ui/kalmo_ui_server_tests)
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/ui/server_console_test.cpp cases REGEX "^TEST_F\\(UiTest, [A-Za-z0-9_]+\\)")
  foreach(line IN LISTS cases)
    string(REGEX REPLACE "^TEST_F\\(UiTest, ([A-Za-z0-9_]+)\\).*" "\\1" name "${line}")
    add_test(NAME ${KALMO_WINE_PREFIX_NAME}ui.${name}
             COMMAND ${KALMO_WINE_RUN} --veth 2 --linux -- ${KALMO_UI_TESTS_LINUX} --gtest_filter=UiTest.${name})
    set_tests_properties(${KALMO_WINE_PREFIX_NAME}ui.${name} PROPERTIES TIMEOUT 180
      ENVIRONMENT "KALMO_CLI_UNDER_TEST=${KALMO_TOOL_UNDER_WINE}")
  endforeach()
endif()

# The page that kalmo.exe ui serves, in the Linux Chromium of the same
# namespace (tests/ui/browser): the table fills and a setup through the form
# applies, with the simulators on the Linux side.
find_program(KALMO_UI_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KALMO_UI_CHROMIUM chromium)
find_program(KALMO_UI_CHROMEDRIVER chromedriver)
if(TARGET kalmo_cli AND KALMO_UI_PYTHON AND KALMO_UI_CHROMIUM AND KALMO_UI_CHROMEDRIVER)
  foreach(case IN ITEMS table_fills setup_applies)
    add_test(NAME ${KALMO_WINE_PREFIX_NAME}ui.browser.${case}
             COMMAND ${KALMO_WINE_RUN} --veth 2 --linux -- ${KALMO_UI_PYTHON}
                     ${CMAKE_CURRENT_SOURCE_DIR}/ui/browser/console_test.py ${case}
                     ${CMAKE_CURRENT_BINARY_DIR}/ui-screenshots)
    set_tests_properties(${KALMO_WINE_PREFIX_NAME}ui.browser.${case} PROPERTIES TIMEOUT 240
      PROCESSORS 2 SKIP_RETURN_CODE 77
      ENVIRONMENT "KALMO_UI_TOOL=${KALMO_TOOL_UNDER_WINE};KALMO_UI_SIM=${KALMO_LINUX_BUILD_DIR}/tools/sim/kalmo-sim")
  endforeach()
endif()
