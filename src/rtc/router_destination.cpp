// The router destination approval check. Its steps run in a fixed order; the replay counter is
// parsed only after the identity checks, and recorded only once the lease is renewed, so that a
// refused proof can be sent again once its cause is gone.
#include "rtc/router_destination.hpp"

#include <algorithm>
#include <string>

#include "common/counters.hpp"

namespace rtc {

namespace {

std::unexpected<RouterDestinationFailure> router_refusal(std::string_view message,
                                                         std::uint8_t status = 0) {
  return std::unexpected(RouterDestinationFailure{status, std::string(message)});
}

}  // namespace

std::expected<RouterDestinationApproval, RouterDestinationFailure> check_router_destination(
    RouterDestinationServices& services, const RouterDestinationProof& proof,
    const StoredRouterConfig& config, std::shared_ptr<void> handle,
    RouterNodeSession::Instant now) {
  if (auto valid = services.validate_proof(proof); !valid) return router_refusal(valid.error());
  if (!services.validate_router_config(config)) return router_refusal(kInvalidMonitoringSample);
  if (auto swept = services.sweep_expired_entries(proof.node_id, now); !swept)
    return router_refusal(swept.error());

  // The session is read here only for its configuration; a missing one is refused below.
  RouterNodeSession* session = services.find_session(proof.node_id);
  if (proof.router_config_id != config.config_id ||
      (session &&
       (proof.controller_config_revision != std::to_string(session->configuration_revision) ||
        proof.controller_config_digest != session->configuration_digest)))
    return router_refusal(kRouterDestinationConfigChanged);
  const auto destination = std::ranges::find(config.destinations, proof.destination_id,
                                             &RouterDestination::destination_id);
  if (destination == config.destinations.end())
    return router_refusal(kRouterDestinationNotConfigured);
  if (auto timing = services.check_timing_policy(*destination, proof.sample); !timing)
    return router_refusal(timing.error());
  if (!session) return router_refusal(kRouterEnrolledSessionUnavailable);
  if (session->enrolled_identity != proof.enrolled_identity ||
      destination->identity != proof.destination_identity)
    return router_refusal(kRouterIdentityChanged);
  auto digest = services.digest_sample(proof.sample);
  if (!digest) return router_refusal(digest.error());
  if (*digest != proof.sample_digest) return router_refusal(kRouterIdentityChanged);

  auto counter = common::parse_canonical_positive_decimal(proof.replay_counter);
  if (!counter) return router_refusal(counter.error());
  if (!(session->last_router_replay < *counter)) return router_refusal(kRouterDestinationReplay);
  if (auto verified = services.verify_signature(*session, proof); !verified)
    return router_refusal(verified.error());

  const std::optional<RouterNodeSession::Instant> reference =
      session->second_reference ? session->second_reference : session->first_reference;
  const std::chrono::nanoseconds age = session->max_record_age.value_or(kDefaultRouterRecordAge);
  // Without a reference instant, or past the clock's range, no deadline can be set.
  if (!reference || age.count() < 0 ||
      reference->time_since_epoch().count() >
          RouterNodeSession::Instant::max().time_since_epoch().count() - age.count())
    return router_refusal(kFleetAuthorityUnavailable, 2);
  const RouterNodeSession::Instant deadline = *reference + age;
  if (!session->lease || !router::renew_lease(*session->lease, deadline, now))
    return router_refusal(kRouterSessionExpired);

  session->last_router_replay = *counter;
  auto carried = common::parse_canonical_positive_decimal(proof.carried_decimal);
  if (!carried) return router_refusal(carried.error());
  return RouterDestinationApproval{proof, session->lease, std::move(handle),
                                   std::make_shared<RouterDestinationState>(), *carried};
}

}  // namespace rtc
