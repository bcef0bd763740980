# The embedded DNS-SD engine: TXT helpers on their own; the engine itself only
# inside harness namespaces, against itself and against python3-zeroconf.
orlith_test(mdns_txt_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mdns_txt_test.cc
  COMPONENTS runtime mdns)

orlith_device_program(mdns_device
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mdns_device.cc
  COMPONENTS runtime mdns)

orlith_test(mdns_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mdns_engine_test.cc
  COMPONENTS runtime mdns
  LABELS netns
  LIBS orlith_harness)
target_compile_definitions(mdns_engine_test PRIVATE
  DEVICE_BIN="$<TARGET_FILE:mdns_device>"
  ZEROCONF_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/mdns_zeroconf.py")
add_dependencies(mdns_engine_test mdns_device)
