# Builds and runs tests/consumer/app the way a user of the library would:
#   cmake -DWAY=subdirectory|package -DCHECKOUT=<source tree> -DWORK=<scratch folder>
#         [-DORLITH_BUILD=<configured build tree> -DVERSION=<x.y.z> -DLIBDIR=<lib>
#          -DINCLUDEDIR=<include> -DOBJDUMP=<objdump>]
#         -DGENERATOR=<generator> -DCXX=<compiler> -DC=<compiler> -P run_consumer.cmake
# "package" first installs ORLITH_BUILD into a fresh prefix under WORK and
# checks what landed there.

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result COMMAND_ECHO STDOUT)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result})")
  endif()
endfunction()

set(app ${CMAKE_CURRENT_LIST_DIR}/../app)
set(app_build ${WORK}/app)
set(jobs 4)

if(WAY STREQUAL "subdirectory")
  # The library is compiled again inside the application's build; that build
  # is kept, so a later run only rebuilds what changed.
  set(configure_args -DORLITH_CONSUMER_WAY=subdirectory -DORLITH_CHECKOUT=${CHECKOUT}
                     -DCMAKE_C_COMPILER=${C})
elseif(WAY STREQUAL "package")
  set(prefix ${WORK}/prefix)
  file(REMOVE_RECURSE ${prefix} ${app_build})
  run("install" ${CMAKE_COMMAND} --install ${ORLITH_BUILD} --prefix ${prefix})

  # Exactly the library, its public headers and the package files.
  string(REGEX MATCH "^[0-9]+" major ${VERSION})
  set(expected
    ${INCLUDEDIR}/orlith/connections/local_connection_manager.h
    ${INCLUDEDIR}/orlith/connections/local_connection_types.h
    ${INCLUDEDIR}/orlith/runtime/debug_string.h
    ${INCLUDEDIR}/orlith/runtime/enums.h
    ${INCLUDEDIR}/orlith/runtime/export.h
    ${INCLUDEDIR}/orlith/runtime/log_sink.h
    ${LIBDIR}/cmake/orlith/orlithConfig.cmake
    ${LIBDIR}/cmake/orlith/orlithConfigVersion.cmake
    ${LIBDIR}/cmake/orlith/orlithTargets.cmake
    ${LIBDIR}/liborlith.so
    ${LIBDIR}/liborlith.so.${major}
    ${LIBDIR}/liborlith.so.${VERSION})
  file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
  # One per-configuration targets file, whatever the build type.
  list(FILTER installed EXCLUDE REGEX "^${LIBDIR}/cmake/orlith/orlithTargets-[a-z]*\\.cmake$")
  list(SORT installed)
  list(SORT expected)
  if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installed:\n  ${installed}\nexpected:\n  ${expected}")
  endif()
  execute_process(COMMAND ${OBJDUMP} -p ${prefix}/${LIBDIR}/liborlith.so.${VERSION}
                  OUTPUT_VARIABLE headers RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT headers MATCHES "SONAME +liborlith\\.so\\.${major}\n")
    message(FATAL_ERROR "liborlith.so.${VERSION} has no SONAME liborlith.so.${major}")
  endif()

  set(configure_args -DORLITH_CONSUMER_WAY=package -DCMAKE_PREFIX_PATH=${prefix})
else()
  message(FATAL_ERROR "WAY must be subdirectory or package")
endif()

run("configure" ${CMAKE_COMMAND} -S ${app} -B ${app_build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} ${configure_args})
run("build" ${CMAKE_COMMAND} --build ${app_build} -j ${jobs})
run("run" ${app_build}/orlith_consumer)
