# The pipe write that never raises SIGPIPE, over a real pipe.
orlith_test(messaging_posix_io_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/posix_io_test.cc
  COMPONENTS runtime messaging)
