# Envelope, futures, timed queue, requester, frame readers and senders, over
# stand-in channels.
orlith_test(messaging_frames_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/envelope_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/future_queue_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/requester_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/reader_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sender_test.cc
  COMPONENTS runtime messaging)

# Senders end to end over the real pipe and loopback TCP channels.
orlith_test(messaging_frames_channels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sender_channels_test.cc
  COMPONENTS runtime messaging)
