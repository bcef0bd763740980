# Frame throughput of the messaging framework against raw descriptors.
add_executable(bench_messaging ${CMAKE_CURRENT_LIST_DIR}/bench_messaging.cc)
target_compile_options(bench_messaging PRIVATE -Wall -Wextra)
# orlith_harness for the header bench_support.h includes.
target_link_libraries(bench_messaging PRIVATE orlith_runtime orlith_messaging orlith_harness benchmark::benchmark)
