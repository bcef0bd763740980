orlith_component(mdns ${CMAKE_CURRENT_SOURCE_DIR}/../runtime/export.h)
