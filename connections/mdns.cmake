# The embedded DNS-SD engine; it needs only the runtime layer (logging).
set(d ${CMAKE_CURRENT_SOURCE_DIR})
orlith_component(mdns
  ${d}/../runtime/export.h
  ${d}/dns_sd.cc
  ${d}/embedded_mdns.cc
  ${d}/mdns_core.cc
)
