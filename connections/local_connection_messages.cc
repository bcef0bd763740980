/*
 * Builds the messages that carry calls and events to the state machine's worker. Each constructor
 * hands its fixed type constant to Message, which is what the receiver goes by, and fills the
 * fields from arguments taken by value and moved in, so the poster pays for at most one copy. In
 * an initializer such as name(std::move(name)) the inner name is the parameter, not the field. The
 * fields are const, so a handler that wants to keep a payload or callback has to copy it, and
 * links and tokens held here live at least as long as the message.
 */
#include "connections/local_connection_messages.h"

#include <utility>

namespace tovo {

// The callback is stored, not called; whoever handles the message has to run it, since a waiter
// may depend on it.
CleanupData::CleanupData(std::function<void()> on_done)
    : Message(kCleanupMessage), on_done(std::move(on_done)) {}

// Both callbacks travel in one message, so a handler never sees an advertisement whose result
// callback has arrived but whose request callback has not.
RegisterLocalInstanceData::RegisterLocalInstanceData(
    std::string name, std::string service_id, std::vector<AppIdentifier> app_identifiers,
    int64_t app_collection, StartAdvertisingCallback result_callback,
    ConnectionRequestCallback connection_request_callback)
    : Message(kRegisterLocalInstanceMessage),
      name(std::move(name)),
      service_id(std::move(service_id)),
      app_identifiers(std::move(app_identifiers)),
      app_collection(app_collection),
      result_callback(std::move(result_callback)),
      connection_request_callback(std::move(connection_request_callback)) {}

UnregisterLocalInstanceData::UnregisterLocalInstanceData()
    : Message(kUnregisterLocalInstanceMessage) {}

// The listener is copied as a bare pointer and may be null, which means a discovery without
// reports. The message does not keep it alive.
FindLocalInstancesData::FindLocalInstancesData(std::string service_id, int64_t app_collection,
                                               IEndpointDiscoveryListener* listener)
    : Message(kFindLocalInstancesMessage),
      service_id(std::move(service_id)),
      app_collection(app_collection),
      listener(listener) {}

StopFindingLocalInstancesData::StopFindingLocalInstancesData(std::string service_id)
    : Message(kStopFindingLocalInstancesMessage), service_id(std::move(service_id)) {}

RegisterLocalInstanceResponseData::RegisterLocalInstanceResponseData(StartAdvertisingResult result)
    : Message(kRegisterLocalInstanceResponseMessage), result(std::move(result)) {}

LocalConnectionRequestData::LocalConnectionRequestData(ConnectionRequest request)
    : Message(kLocalConnectionRequestMessage), request(std::move(request)) {}

// The stop count is the poster's snapshot. If it was 3 here and the machine's count is 4 when the
// message is read, a discovery was stopped in between.
InstanceFoundData::InstanceFoundData(std::string service_id, EndpointDetails details,
                                     std::vector<AppIdentifier> app_identifiers, uint64_t discovery_stops)
    : Message(kInstanceFoundMessage),
      service_id(std::move(service_id)),
      details(std::move(details)),
      app_identifiers(std::move(app_identifiers)),
      discovery_stops(discovery_stops) {}

// Just the endpoint id travels, so a handler that needs the details must have kept them from the
// found message.
InstanceRemovedData::InstanceRemovedData(std::string service_id, std::string endpoint_id, uint64_t discovery_stops)
    : Message(kInstanceRemovedMessage),
      service_id(std::move(service_id)),
      endpoint_id(std::move(endpoint_id)),
      discovery_stops(discovery_stops) {}

InstanceDiscoveryErrorData::InstanceDiscoveryErrorData(std::string service_id)
    : Message(kInstanceDiscoveryErrorMessage), service_id(std::move(service_id)) {}

// The message shares ownership of the link, so the link outlives its removal from the machine's
// table while the request is still queued.
SendConnectionRequestData::SendConnectionRequestData(std::string name,
                                                     std::string remote_endpoint_id,
                                                     std::vector<uint8_t> payload,
                                                     ConnectionResponseCallback response_callback,
                                                     IMessageListener* listener, PeerLinkPtr link, bool fresh)
    : Message(kSendConnectionRequestMessage),
      name(std::move(name)),
      remote_endpoint_id(std::move(remote_endpoint_id)),
      payload(std::move(payload)),
      response_callback(std::move(response_callback)),
      listener(listener),
      link(std::move(link)),
      fresh(fresh) {}

// A null link is allowed: it marks an answer from a peer that had no link bound when the event
// came in.
SendConnectionResponseData::SendConnectionResponseData(ConnectionResponse response, PeerLinkPtr link)
    : Message(kSendConnectionResponseMessage), response(std::move(response)), link(std::move(link)) {}

AcceptConnectionData::AcceptConnectionData(std::string remote_endpoint_id,
                                           std::vector<uint8_t> payload,
                                           IMessageListener* listener, PeerLinkPtr link, bool fresh)
    : Message(kAcceptConnectionMessage),
      remote_endpoint_id(std::move(remote_endpoint_id)),
      payload(std::move(payload)),
      listener(listener),
      link(std::move(link)),
      fresh(fresh) {}

RejectConnectionData::RejectConnectionData(std::string remote_endpoint_id)
    : Message(kRejectConnectionMessage), remote_endpoint_id(std::move(remote_endpoint_id)) {}

// The token may be null. Dropping the message unhandled releases its share of the token too, so an
// undelivered send does not hold its room forever.
SendReliableMessageData::SendReliableMessageData(std::string remote_endpoint_id,
                                                 std::vector<uint8_t> payload,
                                                 std::shared_ptr<const void> token)
    : Message(kSendReliableMessageMessage),
      remote_endpoint_id(std::move(remote_endpoint_id)),
      payload(std::move(payload)),
      token(std::move(token)) {}

// As the delivery field is const, a handler cannot give the token back early; it goes when the
// last reference to the message does.
ReceiveMessageData::ReceiveMessageData(std::string remote_endpoint_id,
                                       std::vector<uint8_t> payload, bool reliable,
                                       std::shared_ptr<const void> delivery, PeerLinkPtr link)
    : Message(kReceiveMessageMessage),
      remote_endpoint_id(std::move(remote_endpoint_id)),
      payload(std::move(payload)),
      reliable(reliable),
      delivery(std::move(delivery)),
      link(std::move(link)) {}

SendDisconnectData::SendDisconnectData(std::string remote_endpoint_id)
    : Message(kSendDisconnectMessage), remote_endpoint_id(std::move(remote_endpoint_id)) {}

ReceiveDisconnectData::ReceiveDisconnectData(std::string remote_endpoint_id, PeerLinkPtr link)
    : Message(kReceiveDisconnectMessage), remote_endpoint_id(std::move(remote_endpoint_id)), link(std::move(link)) {}

MdnsAddBrowseReplyData::MdnsAddBrowseReplyData(MdnsAddBrowseReply reply)
    : Message(kMdnsAddBrowseReplyMessage), reply(std::move(reply)) {}

// The port is moved along as it is, in network byte order. Port 8080 (0x1F90) reads as 36895
// (0x901F) on a little-endian machine until it is converted.
MdnsResolveReplyData::MdnsResolveReplyData(MdnsResolveReply reply)
    : Message(kMdnsResolveReplyMessage), reply(std::move(reply)) {}

// One payload and one token serve the whole list of peers: a message to three of them is counted
// once, not three times.
SendUnreliableMessageData::SendUnreliableMessageData(std::vector<std::string> remote_endpoint_ids,
                                                     std::vector<uint8_t> payload,
                                                     std::shared_ptr<const void> token)
    : Message(kSendUnreliableMessageMessage),
      remote_endpoint_ids(std::move(remote_endpoint_ids)),
      payload(std::move(payload)),
      token(std::move(token)) {}

}  // namespace tovo
