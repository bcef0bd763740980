# The host bridge: IPC dispatch, the request handler, the JNI entry points and
# a real Java program driving the library.
set(bridge_tests ${CMAKE_CURRENT_LIST_DIR})
set(bridge_log_stub ${PROJECT_SOURCE_DIR}/tests/runtime/android_log_stub.cc
                    ${PROJECT_SOURCE_DIR}/tests/runtime/test_support.cc)

# Every binary links the whole library's layers (the bridge objects reach all
# of them) and keeps its log lines: an Android log of its own, exported so that
# the library's run-time lookup finds it.
set(bridge_components runtime messaging mdns connections peer manager bridge)
if(TARGET orlith_manager)
  foreach(t ipc_dispatch ipc_flow_control jni_entry request_handler)
    orlith_test(bridge_${t}_test
      SOURCES ${bridge_tests}/${t}_test.cc ${bridge_log_stub}
      COMPONENTS ${bridge_components})
    set_target_properties(bridge_${t}_test PROPERTIES ENABLE_EXPORTS ON)
  endforeach()
endif()

# The Java side: OrlithNative in the configured package and a driver that
# turns command lines into IPC frames, compiled with the JDK at build time.
find_program(ORLITH_JAVAC javac HINTS ${ORLITH_JAVA_HOME}/bin NO_DEFAULT_PATH)
find_program(ORLITH_JAVA java HINTS ${ORLITH_JAVA_HOME}/bin NO_DEFAULT_PATH)
string(REPLACE "/" "." ORLITH_JAVA_PACKAGE "${ORLITH_JAVA_PACKAGE_PATH}")
set(bridge_java_src ${CMAKE_CURRENT_BINARY_DIR}/bridge_java/src)
set(bridge_java_classes ${CMAKE_CURRENT_BINARY_DIR}/bridge_java/classes)
configure_file(${bridge_tests}/java/OrlithNative.java.in
  ${bridge_java_src}/${ORLITH_JAVA_PACKAGE_PATH}/connection/service/mdns/OrlithNative.java @ONLY)
configure_file(${bridge_tests}/java/OrlithDriver.java.in
  ${bridge_java_src}/orlithtest/OrlithDriver.java @ONLY)
add_custom_command(
  OUTPUT ${bridge_java_classes}/orlithtest/OrlithDriver.class
  COMMAND ${CMAKE_COMMAND} -E make_directory ${bridge_java_classes}
  COMMAND ${ORLITH_JAVAC} -Xlint:all -Werror -d ${bridge_java_classes}
    ${bridge_java_src}/${ORLITH_JAVA_PACKAGE_PATH}/connection/service/mdns/OrlithNative.java
    ${bridge_java_src}/orlithtest/OrlithDriver.java
  DEPENDS ${bridge_tests}/java/OrlithNative.java.in ${bridge_tests}/java/OrlithDriver.java.in
  COMMENT "Compiling the Java test driver"
  VERBATIM)
add_custom_target(bridge_java_driver DEPENDS ${bridge_java_classes}/orlithtest/OrlithDriver.class)

# A JVM cannot host a sanitizer runtime, so the Java tests run in the plain
# build only; the native code they reach is covered by the tests above there.
# bridge_java_test: JVMs on their own and with each other; bridge_java_flow_test:
# flow control on the IPC path, a JVM against native managers (the manager
# tests' device program).
if(ORLITH_SANITIZE STREQUAL "" AND ORLITH_JAVAC AND ORLITH_JAVA AND TARGET orlith_manager)
  orlith_test(bridge_java_test
    SOURCES ${bridge_tests}/java_bridge_test.cc
    LABELS netns LIBS orlith_harness)
  orlith_device_test(bridge_java_flow_test DEVICE manager_device
    SOURCES ${bridge_tests}/java_flow_test.cc)
  foreach(t bridge_java_test bridge_java_flow_test)
    target_compile_definitions(${t} PRIVATE
      JAVA_BIN="${ORLITH_JAVA}"
      JAVA_CLASSES="${bridge_java_classes}"
      ORLITH_LIBRARY="$<TARGET_FILE:orlith>"
      ORLITH_LIBRARY_DIR="$<TARGET_FILE_DIR:orlith>")
    add_dependencies(${t} bridge_java_driver orlith)
  endforeach()
endif()
