# Included by tests/CMakeLists.txt: the answer fuzzer's entry point, built with
# the normal compiler, replays the committed corpus in every CTest run.
add_executable(kalmo_answer_replay ${PROJECT_SOURCE_DIR}/fuzz/answer_fuzzer.cpp
               ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
target_link_libraries(kalmo_answer_replay PRIVATE kalmo_core)
kalmo_warnings(kalmo_answer_replay)
add_test(NAME fuzz.answer.replay
         COMMAND kalmo_answer_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/answer)
