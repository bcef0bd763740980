# The local-connection manager: its pieces over fake services, and two
# devices (one manager per process, as the host bridge runs them) in the
# harness's namespaces.
set(manager_tests ${CMAKE_CURRENT_LIST_DIR})
set(manager_components runtime messaging mdns connections manager)
if(TARGET orlith_manager)
  orlith_test(manager_unit_test
    SOURCES ${manager_tests}/manager_registry_test.cc ${manager_tests}/manager_state_test.cc
    COMPONENTS ${manager_components})

  orlith_device_program(manager_device
    SOURCES ${manager_tests}/manager_device.cc
    COMPONENTS ${manager_components})
  orlith_test(manager_two_device_test
    SOURCES ${manager_tests}/manager_two_device_test.cc
    COMPONENTS ${manager_components}
    LABELS netns LIBS orlith_harness)
  target_compile_definitions(manager_two_device_test PRIVATE DEVICE_BIN="$<TARGET_FILE:manager_device>")
  add_dependencies(manager_two_device_test manager_device)
endif()
