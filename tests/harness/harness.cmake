# The multi-device namespace harness (tests/harness/netns.h).
#
# orlith_harness: static library; tests that use Netns add `LIBS orlith_harness`
# and the label "netns".
#
# orlith_device_program(<name> SOURCES <files...> COMPONENTS <layers...> [LIBS <targets...>])
# builds a device program (a plain main(), no gtest main) linked with the given
# layers and orlith_harness (for EmitLine).
#
# orlith_device_test(<name> DEVICE <program> SOURCES <files...> [COMPONENTS <layers...>] [LIBS <targets...>])
# builds a test that starts that program in its namespaces: label "netns",
# linked with orlith_harness, the program's absolute path as DEVICE_BIN:
#
#   orlith_device_program(my_device SOURCES my_device.cc COMPONENTS runtime messaging)
#   orlith_device_test(my_test DEVICE my_device SOURCES my_test.cc COMPONENTS runtime messaging)

add_library(orlith_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/netns.cc)
target_compile_options(orlith_harness PRIVATE -Wall -Wextra)
target_include_directories(orlith_harness PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orlith_harness PUBLIC GTest::gtest Threads::Threads)

function(orlith_device_program name)
  cmake_parse_arguments(D "" "" "SOURCES;COMPONENTS;LIBS" ${ARGN})
  orlith_test_executable(${name} "${D_SOURCES}" "${D_COMPONENTS}" orlith_harness ${D_LIBS})
endfunction()

function(orlith_device_test name)
  cmake_parse_arguments(T "" "DEVICE" "SOURCES;COMPONENTS;LIBS" ${ARGN})
  orlith_test(${name} SOURCES ${T_SOURCES} COMPONENTS ${T_COMPONENTS} LABELS netns LIBS orlith_harness ${T_LIBS})
  target_compile_definitions(${name} PRIVATE DEVICE_BIN="$<TARGET_FILE:${T_DEVICE}>")
  add_dependencies(${name} ${T_DEVICE})
endfunction()

# The harness's own test.
orlith_device_program(harness_netns_device
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netns_device.cc ${CMAKE_CURRENT_LIST_DIR}/test_sockets.cc)
orlith_device_test(harness_netns_test DEVICE harness_netns_device
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netns_test.cc ${CMAKE_CURRENT_LIST_DIR}/test_sockets.cc)
