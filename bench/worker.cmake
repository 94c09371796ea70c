# Benchmarks of the background workers: stop latency of mode 3 and the CPU time
# of an idle worker. They open sockets and refuse to run outside a private
# network namespace (run them through scripts/netns-run). Included from
# bench/CMakeLists.txt.
find_package(benchmark REQUIRED)

add_executable(kalmo_worker_bench ${CMAKE_CURRENT_LIST_DIR}/worker_bench.cpp)
target_link_libraries(kalmo_worker_bench PRIVATE kalmo_core benchmark::benchmark)
# The namespace check is the simulator's own header.
target_include_directories(kalmo_worker_bench PRIVATE ${PROJECT_SOURCE_DIR}/tools)
kalmo_warnings(kalmo_worker_bench)
