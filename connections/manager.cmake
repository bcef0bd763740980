# The local-connection manager: the exported LocalConnectionManager, its state
# machine and the registry that advertises and discovers over DNS-SD.
set(m ${CMAKE_CURRENT_SOURCE_DIR})
orlith_component(manager
  ${m}/../runtime/export.h
  ${m}/active_state.cc
  ${m}/local_connection_manager.cc
  ${m}/local_connection_messages.cc
  ${m}/local_connection_state_machine.cc
  ${m}/local_instance_discovery.cc
  ${m}/local_instance_registry.cc
  ${m}/local_instance_txt.cc
)
# Uses the generated peer protocol headers.
add_dependencies(orlith_manager orlith_connections)
