# How the manager's connections end, against peers that speak the wire
# protocol by hand (fake_peer.h): the app is manager_device in one namespace,
# the peers are threads of the test in others. manager_device itself is
# defined in connections/CMakeLists.txt, read after this file.
set(lifecycle_dir ${CMAKE_CURRENT_LIST_DIR})
orlith_device_test(manager_lifecycle_test DEVICE manager_device
  SOURCES ${lifecycle_dir}/manager_lifecycle_test.cc ${lifecycle_dir}/fake_peer.cc
  COMPONENTS runtime messaging mdns connections peer manager)
