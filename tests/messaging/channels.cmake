# Event loop, stream, pipe and UDP channels, and the TCP server, over real
# descriptors on loopback.
orlith_test(messaging_channels_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/descriptor_listener_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/stream_channel_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/udp_channel_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kel_message_server_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/channel_stress_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/stream_write_queue_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/stream_flow_control_test.cc
  COMPONENTS runtime messaging)
