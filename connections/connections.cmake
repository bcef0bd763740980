orlith_component(connections ${CMAKE_CURRENT_SOURCE_DIR}/../runtime/export.h)
