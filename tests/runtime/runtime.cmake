# Runtime support: logging, enumeration strings, thread names, the operation
# queue and the state machine.
set(rt ${CMAKE_CURRENT_LIST_DIR})

# This binary has an Android log of its own (exported, so that the library's
# run-time lookup finds it).
orlith_test(runtime_test
  SOURCES
    ${rt}/android_log_stub.cc
    ${rt}/test_support.cc
    ${rt}/log_test.cc
    ${rt}/debug_string_test.cc
    ${rt}/thread_name_test.cc
    ${rt}/simple_operation_queue_test.cc
    ${rt}/state_machine_test.cc
  COMPONENTS runtime)
set_target_properties(runtime_test PROPERTIES ENABLE_EXPORTS ON)

# This one has none: lines fall back to standard error.
orlith_test(runtime_log_fallback_test
  SOURCES ${rt}/log_fallback_test.cc
  COMPONENTS runtime)

# The shared library exports only the intended interface.
add_test(NAME runtime_exported_symbols
  COMMAND /usr/bin/python3 ${rt}/check_exports.py $<TARGET_FILE:orlith>)
