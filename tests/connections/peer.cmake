# Peer connection service: identifiers, protocol, senders, MessageService.
set(peer_tests ${CMAKE_CURRENT_LIST_DIR})
orlith_test(device_id_test
  SOURCES ${peer_tests}/device_id_test.cc
  COMPONENTS runtime messaging connections)
orlith_test(peer_unit_test
  SOURCES ${peer_tests}/peer_protocol_test.cc ${peer_tests}/peer_sender_test.cc
          ${peer_tests}/peer_names_test.cc
  COMPONENTS runtime messaging connections)
orlith_device_program(peer_device
  SOURCES ${peer_tests}/peer_device.cc
  COMPONENTS runtime messaging connections)
orlith_test(peer_two_device_test
  SOURCES ${peer_tests}/peer_two_device_test.cc
  COMPONENTS runtime messaging connections
  LABELS netns LIBS orlith_harness)
target_compile_definitions(peer_two_device_test PRIVATE DEVICE_BIN="$<TARGET_FILE:peer_device>")
add_dependencies(peer_two_device_test peer_device)
