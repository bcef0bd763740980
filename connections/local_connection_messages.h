#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connections/local_connection_types.h"
#include "runtime/message.h"

namespace tovo {

class PeerLink;
using PeerLinkPtr = std::shared_ptr<PeerLink>;

// The messages of a manager's state machine. Each is created as a shared
// object by its poster (on any thread), filled completely and never changed
// afterwards, and read only on the machine's worker; every field is a copy
// (listeners are copied as plain, unowned pointers). The machine's
// ActiveState tells them apart by type alone. Operations on a connection
// carry its link (see peer_links.h), events of one the link that was bound to
// it when the event happened: an event of a link the machine no longer has
// bound is stale.
enum LocalConnectionMessageType : int32_t {
  kCleanupMessage = 7001,
  kRegisterLocalInstanceMessage = 7002,
  kUnregisterLocalInstanceMessage = 7003,
  kFindLocalInstancesMessage = 7004,
  kStopFindingLocalInstancesMessage = 7005,
  kRegisterLocalInstanceResponseMessage = 7006,
  kLocalConnectionRequestMessage = 7007,
  kInstanceFoundMessage = 7008,
  kInstanceRemovedMessage = 7009,
  kInstanceDiscoveryErrorMessage = 7010,
  kSendConnectionRequestMessage = 7011,
  kSendConnectionResponseMessage = 7012,
  kAcceptConnectionMessage = 7013,
  kRejectConnectionMessage = 7014,
  kSendReliableMessageMessage = 7015,
  kReceiveMessageMessage = 7016,
  kSendDisconnectMessage = 7017,
  kReceiveDisconnectMessage = 7018,
  kMdnsAddBrowseReplyMessage = 7019,
  kMdnsResolveReplyMessage = 7020,
  kSendUnreliableMessageMessage = 7021,
};

constexpr int32_t kFirstLocalConnectionMessage = kCleanupMessage;
constexpr int32_t kLastLocalConnectionMessage = kSendUnreliableMessageMessage;

// One instance that a running browse reported as added.
struct MdnsAddBrowseReply {
  std::string service_id;
  int64_t app_collection = 0;
  uint32_t interface_index = 0;
  std::string instance_name;
  std::string regtype;
  std::string domain;
};

// One resolved instance that passed the registry's filters.
struct MdnsResolveReply {
  std::string service_id;
  uint32_t interface_index = 0;
  std::string host_target;
  uint16_t port = 0;  // network byte order
  EndpointDetails details;
  std::vector<AppIdentifier> app_identifiers;
  std::string instance_key;
};

class CleanupData : public Message {
 public:
  explicit CleanupData(std::function<void()> on_done);
  const std::function<void()> on_done;
};

class RegisterLocalInstanceData : public Message {
 public:
  RegisterLocalInstanceData(std::string name, std::string service_id,
                            std::vector<AppIdentifier> app_identifiers, int64_t app_collection,
                            StartAdvertisingCallback result_callback,
                            ConnectionRequestCallback connection_request_callback);
  const std::string name;
  const std::string service_id;
  const std::vector<AppIdentifier> app_identifiers;
  const int64_t app_collection;
  const StartAdvertisingCallback result_callback;
  const ConnectionRequestCallback connection_request_callback;
};

class UnregisterLocalInstanceData : public Message {
 public:
  UnregisterLocalInstanceData();
};

class FindLocalInstancesData : public Message {
 public:
  FindLocalInstancesData(std::string service_id, int64_t app_collection,
                         IEndpointDiscoveryListener* listener);
  const std::string service_id;
  const int64_t app_collection;
  IEndpointDiscoveryListener* const listener;
};

class StopFindingLocalInstancesData : public Message {
 public:
  explicit StopFindingLocalInstancesData(std::string service_id);
  const std::string service_id;
};

class RegisterLocalInstanceResponseData : public Message {
 public:
  explicit RegisterLocalInstanceResponseData(StartAdvertisingResult result);
  const StartAdvertisingResult result;
};

class LocalConnectionRequestData : public Message {
 public:
  explicit LocalConnectionRequestData(ConnectionRequest request);
  const ConnectionRequest request;
};

class InstanceFoundData : public Message {
 public:
  InstanceFoundData(std::string service_id, EndpointDetails details,
                    std::vector<AppIdentifier> app_identifiers, uint64_t discovery_stops = 0);
  const std::string service_id;
  const EndpointDetails details;
  const std::vector<AppIdentifier> app_identifiers;
  // The machine's count of stopped discoveries when this was posted.
  const uint64_t discovery_stops;
};

class InstanceRemovedData : public Message {
 public:
  InstanceRemovedData(std::string service_id, std::string endpoint_id, uint64_t discovery_stops = 0);
  const std::string service_id;
  const std::string endpoint_id;
  const uint64_t discovery_stops;  // as in InstanceFoundData
};

class InstanceDiscoveryErrorData : public Message {
 public:
  explicit InstanceDiscoveryErrorData(std::string service_id);
  const std::string service_id;
};

class SendConnectionRequestData : public Message {
 public:
  SendConnectionRequestData(std::string name, std::string remote_endpoint_id,
                            std::vector<uint8_t> payload,
                            ConnectionResponseCallback response_callback,
                            IMessageListener* listener, PeerLinkPtr link = nullptr, bool fresh = false);
  const std::string name;
  const std::string remote_endpoint_id;
  const std::vector<uint8_t> payload;
  const ConnectionResponseCallback response_callback;
  IMessageListener* const listener;
  // The link the call found or (`fresh`) made.
  const PeerLinkPtr link;
  const bool fresh;
};

class SendConnectionResponseData : public Message {
 public:
  explicit SendConnectionResponseData(ConnectionResponse response, PeerLinkPtr link = nullptr);
  const ConnectionResponse response;
  const PeerLinkPtr link;
};

class AcceptConnectionData : public Message {
 public:
  AcceptConnectionData(std::string remote_endpoint_id, std::vector<uint8_t> payload,
                       IMessageListener* listener, PeerLinkPtr link = nullptr, bool fresh = false);
  const std::string remote_endpoint_id;
  const std::vector<uint8_t> payload;
  IMessageListener* const listener;
  const PeerLinkPtr link;
  const bool fresh;
};

class RejectConnectionData : public Message {
 public:
  explicit RejectConnectionData(std::string remote_endpoint_id);
  const std::string remote_endpoint_id;
};

class SendReliableMessageData : public Message {
 public:
  SendReliableMessageData(std::string remote_endpoint_id, std::vector<uint8_t> payload,
                          std::shared_ptr<const void> token = nullptr);
  const std::string remote_endpoint_id;
  const std::vector<uint8_t> payload;
  // The link's send token: its bytes count as waiting until the peer service
  // has written the message, or it was dropped (and as on the manager's
  // queue until the worker hands it on).
  const std::shared_ptr<const void> token;
};

class ReceiveMessageData : public Message {
 public:
  ReceiveMessageData(std::string remote_endpoint_id, std::vector<uint8_t> payload, bool reliable,
                     std::shared_ptr<const void> delivery = nullptr, PeerLinkPtr link = nullptr);
  const std::string remote_endpoint_id;
  const std::vector<uint8_t> payload;
  const bool reliable;
  // Held until this message is released: for a reliable message the peer
  // service's delivery token, for an unreliable one its count against the
  // manager's bound of those waiting for the application.
  const std::shared_ptr<const void> delivery;
  const PeerLinkPtr link;
};

class SendDisconnectData : public Message {
 public:
  explicit SendDisconnectData(std::string remote_endpoint_id);
  const std::string remote_endpoint_id;
};

class ReceiveDisconnectData : public Message {
 public:
  explicit ReceiveDisconnectData(std::string remote_endpoint_id, PeerLinkPtr link = nullptr);
  const std::string remote_endpoint_id;
  const PeerLinkPtr link;
};

class MdnsAddBrowseReplyData : public Message {
 public:
  explicit MdnsAddBrowseReplyData(MdnsAddBrowseReply reply);
  const MdnsAddBrowseReply reply;
};

class MdnsResolveReplyData : public Message {
 public:
  explicit MdnsResolveReplyData(MdnsResolveReply reply);
  const MdnsResolveReply reply;
};

class SendUnreliableMessageData : public Message {
 public:
  SendUnreliableMessageData(std::vector<std::string> remote_endpoint_ids,
                            std::vector<uint8_t> payload, std::shared_ptr<const void> token = nullptr);
  const std::vector<std::string> remote_endpoint_ids;
  const std::vector<uint8_t> payload;
  // Counts the message against the manager's bound for unreliable ones until it is released.
  const std::shared_ptr<const void> token;
};

}  // namespace tovo
