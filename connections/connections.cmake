# Local connections: identifiers, API types and the peer connection service.
set(peer_dir ${CMAKE_CURRENT_SOURCE_DIR})
orlith_component(connections
  ${peer_dir}/../runtime/export.h
  ${peer_dir}/device_id.cc
  ${peer_dir}/local_connection_message_sender.cc
  ${peer_dir}/local_connection_unreliable_sender.cc
  ${peer_dir}/message_service.cc
  ${peer_dir}/request_dispatcher.cc
  ${peer_dir}/request_message_handler.cc
  ${peer_dir}/service_lock.cc
)
orlith_add_proto(connection_msg connections)
# Uses the messaging layer's generated envelope headers.
add_dependencies(orlith_connections orlith_messaging)
