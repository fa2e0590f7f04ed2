// The own receivers' IS-04 v1.3 node API documents (the node, its one device, its receivers) and
// IS-05 v1.1 connection documents (constraints, staged, active), built member by member from the
// set. Objects are nlohmann values, so their members come out in byte order of the names. The
// caller holds the set's lock; ids unknown to the set are 404 "Unknown own receiver".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmos_receiver/state.hpp"

namespace nmos_receiver {

nlohmann::json node_document(const OwnReceiverSet& set);
nlohmann::json device_document(const OwnReceiverSet& set);
std::vector<std::string> receiver_ids(const OwnReceiverSet& set);
std::expected<nlohmann::json, ReceiverError> receiver_document(const OwnReceiverSet& set,
                                                               std::string_view receiver_id);
nlohmann::json receiver_documents(const OwnReceiverSet& set);
std::expected<nlohmann::json, ReceiverError> constraints_document(const OwnReceiverSet& set,
                                                                  std::string_view receiver_id);
std::expected<nlohmann::json, ReceiverError> staged_document(const OwnReceiverSet& set,
                                                             std::string_view receiver_id);
std::expected<nlohmann::json, ReceiverError> active_document(const OwnReceiverSet& set,
                                                             std::string_view receiver_id);

}  // namespace nmos_receiver
