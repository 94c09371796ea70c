# Included by tests/CMakeLists.txt: every fuzz entry point, built with the
# normal compiler, replays its committed corpus in fuzz/corpus/<name> in every
# CTest run.
function(kalmo_fuzz_replay name)
  add_executable(kalmo_${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/${name}_fuzzer.cpp
                 ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp ${ARGN})
  target_include_directories(kalmo_${name}_replay PRIVATE ${PROJECT_SOURCE_DIR}/tools ${PROJECT_SOURCE_DIR}/fuzz)
  target_link_libraries(kalmo_${name}_replay PRIVATE kalmo_core)
  kalmo_warnings(kalmo_${name}_replay)
  add_test(NAME fuzz.${name}.replay
           COMMAND kalmo_${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
endfunction()

kalmo_fuzz_replay(answer)
kalmo_fuzz_replay(setup)
kalmo_fuzz_replay(render)
kalmo_fuzz_replay(ini)
kalmo_fuzz_replay(sim ${PROJECT_SOURCE_DIR}/tools/sim/fleet.cpp ${PROJECT_SOURCE_DIR}/tools/sim/telegrams.cpp)
if(TARGET kalmo_host_core)
  kalmo_fuzz_replay(cli)
  target_link_libraries(kalmo_cli_replay PRIVATE kalmo_host_core)
endif()
