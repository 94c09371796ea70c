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

# A test program: statically linked runtime, next to kalmo.dll.
function(kalmo_windows_test target)
  target_link_libraries(${target} PRIVATE kalmo GTest::gtest GTest::gtest_main)
  target_link_options(${target} PRIVATE -static)
  kalmo_warnings(${target})
  # GCC 12's -Wrestrict misfires inside libstdc++'s string concatenation
  # (GCC bug 105329) when optimising; nothing of ours is concerned.
  target_compile_options(${target} PRIVATE -Wno-restrict)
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
