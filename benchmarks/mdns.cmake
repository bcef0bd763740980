# Discovery latency of the DNS-SD engine and of python3-zeroconf between two
# harness namespaces; uses the harness and the engine's device program.
add_executable(bench_mdns ${CMAKE_CURRENT_LIST_DIR}/bench_mdns.cc)
target_compile_options(bench_mdns PRIVATE -Wall -Wextra)
target_link_libraries(bench_mdns PRIVATE orlith_harness benchmark::benchmark)
target_compile_definitions(bench_mdns PRIVATE
  DEVICE_BIN="$<TARGET_FILE:mdns_device>"
  ZEROCONF_SCRIPT="${PROJECT_SOURCE_DIR}/tests/connections/mdns/mdns_zeroconf.py")
add_dependencies(bench_mdns mdns_device)
