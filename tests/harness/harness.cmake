# The multi-device namespace harness (tests/harness/netns.h).
#
# orlith_harness: static library; tests that use Netns add `LIBS orlith_harness`
# and the label "netns".
#
# orlith_device_program(<name> SOURCES <files...> COMPONENTS <layers...> [LIBS <targets...>])
# builds a device program (a plain main(), no gtest main) linked with the given
# layers and orlith_harness (for EmitLine). A test finds it by absolute path:
#
#   orlith_device_program(my_device SOURCES my_device.cc COMPONENTS runtime messaging)
#   orlith_test(my_test SOURCES my_test.cc COMPONENTS runtime messaging
#               LABELS netns LIBS orlith_harness)
#   target_compile_definitions(my_test PRIVATE DEVICE_BIN="$<TARGET_FILE:my_device>")
#   add_dependencies(my_test my_device)

add_library(orlith_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/netns.cc)
target_compile_options(orlith_harness PRIVATE -Wall -Wextra)
target_include_directories(orlith_harness PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orlith_harness PUBLIC GTest::gtest Threads::Threads)

function(orlith_device_program name)
  cmake_parse_arguments(D "" "" "SOURCES;COMPONENTS;LIBS" ${ARGN})
  orlith_test_executable(${name} "${D_SOURCES}" "${D_COMPONENTS}" orlith_harness ${D_LIBS})
endfunction()

# The harness's own test.
orlith_device_program(harness_netns_device
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netns_device.cc ${CMAKE_CURRENT_LIST_DIR}/test_sockets.cc)
orlith_test(harness_netns_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netns_test.cc ${CMAKE_CURRENT_LIST_DIR}/test_sockets.cc
  LABELS netns LIBS orlith_harness)
target_compile_definitions(harness_netns_test PRIVATE DEVICE_BIN="$<TARGET_FILE:harness_netns_device>")
add_dependencies(harness_netns_test harness_netns_device)
