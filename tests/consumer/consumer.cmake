# The library as someone else's project takes it in: tests/consumer/app built
# against this checkout with add_subdirectory, and with find_package against an
# install of this build into a prefix inside the build tree. Plain build only:
# the application is built without the sanitizer flags, and the subproject way
# compiles the whole library again.
if(ORLITH_SANITIZE STREQUAL "" AND ORLITH_INSTALL)
  foreach(way subdirectory package)
    add_test(NAME consumer_${way}
      COMMAND ${CMAKE_COMMAND}
        -DWAY=${way}
        -DCHECKOUT=${PROJECT_SOURCE_DIR}
        -DWORK=${CMAKE_CURRENT_BINARY_DIR}/consumer/${way}
        -DORLITH_BUILD=${PROJECT_BINARY_DIR}
        -DVERSION=${PROJECT_VERSION}
        -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
        -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
        -DOBJDUMP=${CMAKE_OBJDUMP}
        -DGENERATOR=${CMAKE_GENERATOR}
        -DCXX=${CMAKE_CXX_COMPILER}
        -DC=${CMAKE_C_COMPILER}
        -P ${CMAKE_CURRENT_LIST_DIR}/driver/run_consumer.cmake)
    set_tests_properties(consumer_${way} PROPERTIES TIMEOUT 300)
  endforeach()
endif()
