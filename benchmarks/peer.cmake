# The peer connection service between two harness namespaces, against raw TCP,
# raw UDP and ZeroMQ over the same link. One program: it re-runs itself as
# the serving and the measuring device.
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
add_executable(bench_peer ${CMAKE_CURRENT_LIST_DIR}/bench_peer.cc)
target_compile_options(bench_peer PRIVATE -Wall -Wextra)
target_link_libraries(bench_peer PRIVATE orlith_runtime orlith_messaging orlith_connections orlith_peer orlith_harness
  PkgConfig::ZMQ)
