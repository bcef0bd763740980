# The host bridge as the application sees it: a JVM on each of two harness
# namespaces driving the library over its pipes, against plain Java sockets,
# two native LocalConnectionManager processes and bench_peer's round trips.
# Built with the benchmarks only and never run by ctest.
if(ORLITH_SANITIZE STREQUAL "" AND ORLITH_JAVAC AND ORLITH_JAVA)
  string(REPLACE "/" "." ORLITH_JAVA_PACKAGE "${ORLITH_JAVA_PACKAGE_PATH}")
  set(bench_java_src ${CMAKE_CURRENT_BINARY_DIR}/bridge_java/src)
  set(bench_java_classes ${CMAKE_CURRENT_BINARY_DIR}/bridge_java/classes)
  set(bench_native_java ${bench_java_src}/${ORLITH_JAVA_PACKAGE_PATH}/connection/service/mdns/OrlithNative.java)
  configure_file(${CMAKE_SOURCE_DIR}/tests/bridge/java/OrlithNative.java.in ${bench_native_java} @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/bench_bridge.java.in
    ${bench_java_src}/orlithbench/BridgeBench.java @ONLY)
  add_custom_command(
    OUTPUT ${bench_java_classes}/orlithbench/BridgeBench.class
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bench_java_classes}
    COMMAND ${ORLITH_JAVAC} -Xlint:all -Werror -d ${bench_java_classes}
      ${bench_native_java} ${bench_java_src}/orlithbench/BridgeBench.java
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/bridge/java/OrlithNative.java.in ${CMAKE_CURRENT_LIST_DIR}/bench_bridge.java.in
    COMMENT "Compiling the Java side of bench_bridge"
    VERBATIM)
  add_custom_target(bench_bridge_java DEPENDS ${bench_java_classes}/orlithbench/BridgeBench.class)

  add_executable(bench_bridge ${CMAKE_CURRENT_LIST_DIR}/bench_bridge.cc)
  target_compile_options(bench_bridge PRIVATE -Wall -Wextra)
  target_link_libraries(bench_bridge PRIVATE orlith orlith_harness)
  target_include_directories(bench_bridge PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(bench_bridge PRIVATE
    JAVA_BIN="${ORLITH_JAVA}"
    JAVA_CLASSES="${bench_java_classes}"
    ORLITH_LIBRARY_DIR="$<TARGET_FILE_DIR:orlith>"
    BENCH_PEER="$<TARGET_FILE:bench_peer>")
  add_dependencies(bench_bridge bench_bridge_java bench_peer)
endif()
