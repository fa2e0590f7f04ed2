// The declared clock checks. Every leg is judged on its own declarations (source scope, else
// media scope, else session) against the local view; only evidence "current" lets a comparison
// leave "unknown". The fixed members say what the checks never claim.
#include "clock_reference/checks.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock_reference/links.hpp"
#include "clock_reference/ptp_assessment.hpp"
#include "config/sdp_lines.hpp"

namespace clock_reference {
namespace {

using nlohmann::json;

constexpr std::string_view kClockChecksBasis = "declared_reference_local_compatibility";
constexpr std::string_view kClockObservationScope = "logical_source_merged_not_per_leg_delivery";
constexpr std::string_view kClockChecksScope =
    "Declaration/local-daemon compatibility only, not measured sender clock, absolute timing or "
    "conformance";
constexpr std::string_view kAlignmentUnsupported =
    "No qualified RTP/reference common clock basis; CLOCK_TAI, hardware timestamping and RTCP SR "
    "mapping are not qualified";
constexpr std::string_view kLegMixed =
    "RFC 7273 §4.8 forbids mixed traceable/nontraceable alternatives";
constexpr std::string_view kLegAlternatives =
    "Equivalent alternatives retained; merged-source RTP freshness qualifies local interface "
    "comparison, not per-leg delivery or sender synchronization";

constexpr std::string_view kNoLocalEvidence = "No comparable local evidence";
constexpr std::string_view kReferenceNotCompared =
    "This reference scheme/version is retained but not compared";
constexpr std::string_view kReferenceMalformed = "Malformed supported PTP/EUI declaration";
constexpr std::string_view kTraceableReference =
    "Traceable references name no GM/domain; local advertised flags do not verify sender use or "
    "traceability";
constexpr std::string_view kPtpReferenceCompared =
    "Local reference difference/compatibility only; other PTP domains and sender clock use are "
    "unverified";
constexpr std::string_view kGrandmasterField = "Declared vs local daemon grandmaster identity";
constexpr std::string_view kDomainField =
    "Declared vs local daemon domain; omitted domain is not inferred";
constexpr std::string_view kTraceabilityBasis =
    "LinuxPTP management observations only; no generic RFC 7273 accuracy threshold";

constexpr std::string_view kSenderRelationship =
    "Asynchronous sender clock signaling; not measured synchronization";
constexpr std::string_view kTaggedRelationship =
    "Tagged media-clock relationships are retained but not resolved";
constexpr std::string_view kRatioTooWide =
    "Declared rate ratio exceeds implemented 32-bit terms; no nominal-rate substitution";
constexpr std::string_view kDirectMalformed =
    "Malformed direct offset or positive-integer rate ratio";
constexpr std::string_view kDirectDeclared =
    "Declared rate ratio and RTP ticks at reference epoch, not measured phase/latency; RTCP SR "
    "would take precedence";
constexpr std::string_view kDirectWithoutReference = "RFC 7273 §5.2 direct requires ts-refclk";
constexpr std::string_view kRelationshipNotEvaluated =
    "Media clock relationship is retained but not evaluated";

constexpr std::string_view kPtpVersion = "IEEE1588-2008";
constexpr std::string_view kDomainPrefix = "domain-nmbr=";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
json optional_value(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// The declared domain number: 1 to 3 digits, no leading zero but "0" itself, at most 127.
std::optional<std::uint8_t> parse_domain_number(std::string_view text) {
  if (!all_digits(text) || text.size() > 3 || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 127) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// The local grandmaster identity as 16 lower-case hexadecimal digits; none when the daemon's
// text does not give exactly that once its dots are removed.
json local_grandmaster(const PtpAssessment& local) {
  if (!local.grandmaster_identity) return nullptr;
  std::string digits;
  for (char c : *local.grandmaster_identity) {
    if (c == '.') continue;
    if (!is_hex_digit(c)) return nullptr;
    digits.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (digits.size() != 16) return nullptr;
  return digits;
}

json traceability_facts(const PtpAssessment* local) {
  return {
      {"basis", kTraceabilityBasis},
      {"source", kPmcDocumentationLink},
      {"ptp_timescale", local ? optional_value(local->time_properties.ptp_timescale) : json()},
      {"time_traceable", local ? optional_value(local->time_properties.time_traceable) : json()},
      {"clock_accuracy", local ? optional_value(local->clock_quality.clock_accuracy) : json()}};
}

// One reference check. `local` is the matching local view, null without current evidence.
json check_reference(std::string_view declaration, const PtpAssessment* local) {
  json check = {{"declaration", declaration}, {"status", "unknown"},
                {"reason", kNoLocalEvidence}, {"grandmaster", nullptr},
                {"domain", nullptr},          {"local_traceability", nullptr}};
  const auto judge = [&](std::string_view status, std::string_view reason) {
    check["status"] = status;
    check["reason"] = reason;
    return check;
  };

  if (declaration.size() > 8 && declaration[8] == '=' && declaration.starts_with("localmac")) {
    return parse_eui_groups(declaration.substr(9), 6) ? judge("unsupported", kReferenceNotCompared)
                                                      : judge("malformed", kReferenceMalformed);
  }
  if (declaration.size() <= 3 || !declaration.starts_with("ptp="))
    return judge("unsupported", kReferenceNotCompared);
  const std::string_view rest = declaration.substr(4);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return judge("malformed", kReferenceMalformed);
  if (rest.substr(0, colon) != kPtpVersion) return judge("unsupported", kReferenceNotCompared);

  const std::string_view clock = rest.substr(colon + 1);
  if (clock == "traceable") {
    check["reason"] = kTraceableReference;
    check["local_traceability"] = traceability_facts(local);
    return check;
  }

  const std::size_t domain_colon = clock.find(':');
  const std::optional<std::string> grandmaster = parse_eui_groups(clock.substr(0, domain_colon), 8);
  if (!grandmaster) return judge("malformed", kReferenceMalformed);
  std::optional<std::uint8_t> domain;
  if (domain_colon != std::string_view::npos) {
    std::string_view part = clock.substr(domain_colon + 1);
    if (part.starts_with(kDomainPrefix)) {
      part.remove_prefix(kDomainPrefix.size());
    } else if (part.size() >= 12) {
      return judge("malformed", kReferenceMalformed);
    }
    domain = parse_domain_number(part);
    if (!domain) return judge("malformed", kReferenceMalformed);
  }

  const bool current = local != nullptr;
  json grandmaster_field = compare_clock_field(
      *grandmaster, current ? local_grandmaster(*local) : json(), current, kGrandmasterField);
  json domain_field =
      compare_clock_field(optional_value(domain), current ? optional_value(local->domain) : json(),
                          current, kDomainField);
  const std::string& gm_status = grandmaster_field["status"].get_ref<const std::string&>();
  const std::string& domain_status = domain_field["status"].get_ref<const std::string&>();
  std::string_view status = "unknown";
  if (gm_status == "mismatch" || domain_status == "mismatch") {
    status = "mismatch";
  } else if (gm_status == "consistent" && domain_status == "consistent") {
    status = "consistent";
  }
  check["grandmaster"] = std::move(grandmaster_field);
  check["domain"] = std::move(domain_field);
  return judge(status, kPtpReferenceCompared);
}

bool is_traceable_reference(std::string_view reference) {
  return reference == "gps" || reference == "gal" || reference == "glonass" ||
         reference == "ntp=/traceable/" || reference == "private:traceable" ||
         (reference.size() >= 10 && reference.starts_with("ptp=") &&
          reference.ends_with(":traceable"));
}

// The alternatives of one kind for a leg: the source scope of the known SSRC, else the media
// scope, else the session; with the name of the scope they came from.
struct ChosenClocks {
  const std::vector<std::string>* list = nullptr;
  std::string_view scope;
};

template <class Member>
ChosenClocks choose_clocks(const config::ClockDeclarations& declarations,
                           const config::clock_metadata::Section* media,
                           std::optional<std::uint32_t> ssrc, Member member) {
  if (media != nullptr && ssrc) {
    auto it = media->sources.find(*ssrc);
    if (it != media->sources.end() && !(it->second.*member).empty())
      return {&(it->second.*member), "source"};
  }
  if (media != nullptr && !(media->clocks.*member).empty())
    return {&(media->clocks.*member), "media"};
  return {&(declarations.session.*member), "session"};
}

// The local view matches the leg: it has ports, exactly one of them on the leg's interface,
// exactly one "SLAVE" port in all, and they are the same port. Linear in the ports (at most 256).
bool single_slave_port_on(const PtpAssessment& ptp, std::string_view interface) {
  if (ptp.ports.empty()) return false;
  std::size_t on_interface = 0;
  std::size_t slaves = 0;
  const model::PtpPort* leg_port = nullptr;
  const model::PtpPort* slave_port = nullptr;
  for (const model::PtpPort& port : ptp.ports) {
    if (port.interface == interface) {
      ++on_interface;
      leg_port = &port;
    }
    if (port.state == "SLAVE") {
      ++slaves;
      slave_port = &port;
    }
  }
  return on_interface == 1 && slaves == 1 && leg_port == slave_port;
}

bool local_view_locked(const PtpAssessment* ptp) {
  return ptp != nullptr && ptp->status == store::PtpStatus::Locked && ptp->age_ms &&
         ptp->measurement_age_ms && ptp->gm_present == true;
}

bool observation_current(const config::SourceConfig& source, bool telemetry_current,
                         const RtpObservation* observation, std::uint64_t now) {
  if (!telemetry_current || !source.enabled || observation == nullptr || !observation->valid)
    return false;
  if (!observation->time_ns || *observation->time_ns > now ||
      now - *observation->time_ns > kRtpObservationCurrentNs)
    return false;
  if (observation->payload_type != source.payload_type) return false;
  if (source.ssrc_auto) {
    return observation->pinned_ssrc && observation->observed_ssrc &&
           *observation->pinned_ssrc == *observation->observed_ssrc;
  }
  return observation->observed_ssrc == source.ssrc;
}

std::string_view status_of(const json& object) {
  return object["status"].get_ref<const std::string&>();
}

struct LegVerdict {
  json document;
  std::string status;
};

LegVerdict evaluate_leg(std::string_view leg_name, std::string_view interface,
                        const config::ClockDeclarations& declarations,
                        const config::clock_metadata::Section* media,
                        std::optional<std::uint32_t> ssrc, bool current, const PtpAssessment* ptp,
                        std::optional<std::uint32_t> nominal_rate) {
  using Level = config::clock_metadata::Level;
  const ChosenClocks references =
      choose_clocks(declarations, media, ssrc, &Level::reference_clocks);
  const ChosenClocks media_clocks = choose_clocks(declarations, media, ssrc, &Level::media_clocks);
  const bool ambiguous = media != nullptr && !ssrc && !media->sources.empty();

  std::string_view evidence;
  if (local_view_locked(ptp)) {
    if (!current) {
      evidence = "source_unavailable";
    } else if (ambiguous) {
      evidence = "source_ambiguous";
    } else if (single_slave_port_on(*ptp, interface)) {
      evidence = "current";
    } else {
      evidence = "interface_ambiguous";
    }
  } else if (current) {
    evidence = ambiguous ? "source_ambiguous" : "local_unavailable";
  } else {
    evidence = "source_unavailable";
  }
  const PtpAssessment* local = evidence == "current" ? ptp : nullptr;

  json reference_checks = json::array();
  bool any_traceable = false;
  bool any_untraceable = false;
  for (const std::string& reference : *references.list) {
    reference_checks.push_back(check_reference(reference, local));
    (is_traceable_reference(reference) ? any_traceable : any_untraceable) = true;
  }
  const bool mixed = any_traceable && any_untraceable;

  json relationships = json::array();
  for (const std::string& media_clock : *media_clocks.list)
    relationships.push_back(
        evaluate_media_relationship(media_clock, references.list->size(), nominal_rate));
  if (media_clocks.list->empty())
    relationships.push_back(
        evaluate_media_relationship(std::nullopt, references.list->size(), nominal_rate));

  const auto any_with = [](const json& list, std::string_view status) {
    return std::ranges::any_of(list, [&](const json& item) { return status_of(item) == status; });
  };
  std::string_view status = "unknown";
  if (mixed || any_with(relationships, "conflicting")) {
    status = "conflicting";
  } else if (any_with(reference_checks, "malformed") || any_with(relationships, "malformed")) {
    status = "malformed";
  } else if (!reference_checks.empty() && !ambiguous) {
    if (any_with(reference_checks, "consistent")) {
      status = "consistent";
    } else if (std::ranges::all_of(reference_checks, [](const json& item) {
                 return status_of(item) == "mismatch";
               })) {
      status = "mismatch";
    }
  }

  json document = {{"leg", leg_name},
                   {"interface", interface},
                   {"status", status},
                   {"evidence", evidence},
                   {"reference_scope", references.scope},
                   {"media_scope", media_clocks.scope},
                   {"references", *references.list},
                   {"media_clocks", *media_clocks.list},
                   {"reference_checks", std::move(reference_checks)},
                   {"media_relationships", std::move(relationships)},
                   {"reason", mixed ? kLegMixed : kLegAlternatives}};
  return {std::move(document), std::string(status)};
}

}  // namespace

RtpObservation rtp_observation_of(const packet_analysis::PacketAnalysis& record) {
  return {.valid = record.well_formed_packets > 0,
          .time_ns = record.last_observed_ns,
          .payload_type = record.observed_payload_type,
          .observed_ssrc = record.observed_ssrc,
          .pinned_ssrc = record.learned_ssrc};
}

std::optional<std::string> parse_eui_groups(std::string_view text, std::size_t groups) {
  if (groups == 0 || text.size() != groups * 3 - 1) return std::nullopt;
  std::string digits;
  digits.reserve(groups * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (!is_hex_digit(c)) return std::nullopt;
    digits.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return digits;
}

json compare_clock_field(const json& expected, const json& observed, bool local_current,
                         std::string_view reason) {
  std::string_view status = "unknown";
  if (local_current && !expected.is_null() && !observed.is_null())
    status = expected == observed ? "consistent" : "mismatch";
  return {{"status", status}, {"expected", expected}, {"observed", observed}, {"reason", reason}};
}

std::string format_rate_product(std::uint32_t a, std::uint32_t b) {
  return std::to_string(static_cast<std::uint64_t>(a) * b);
}

json evaluate_media_relationship(std::optional<std::string_view> declaration,
                                 std::size_t reference_count,
                                 std::optional<std::uint32_t> nominal_rate_hz) {
  json relationship = {{"declaration", declaration ? json(*declaration) : json()},
                       {"status", "declared"},
                       {"relationship", "sender"},
                       {"implicit", !declaration},
                       {"offset_ticks", nullptr},
                       {"rate_numerator", nullptr},
                       {"rate_denominator", nullptr},
                       {"effective_rate_numerator", nullptr},
                       {"nominal_rtp_rate_hz", optional_value(nominal_rate_hz)},
                       {"reason", kSenderRelationship}};
  if (!declaration) return relationship;
  const auto judge = [&](std::string_view status, std::string_view kind, std::string_view reason) {
    relationship["status"] = status;
    relationship["relationship"] = kind;
    relationship["reason"] = reason;
    return relationship;
  };

  const std::vector<std::string_view> tokens = config::split_white_space(*declaration);
  const std::string_view first = tokens.empty() ? std::string_view() : tokens.front();
  if (first.starts_with("id="))
    return judge("unsupported", "stream_referenced", kTaggedRelationship);
  if (first == "sender" && tokens.size() == 1) return relationship;

  if (first == "direct" || first.starts_with("direct=")) {
    relationship["relationship"] = "direct";
    bool well_formed = tokens.size() <= 2;
    if (first.size() > 6) {
      const std::string_view offset = first.substr(7);
      if (all_digits(offset)) {
        relationship["offset_ticks"] = offset;
      } else {
        well_formed = false;
      }
    }
    // The rate ratio N/D, 1/1 when not given: positive decimal numbers without a leading zero.
    std::string_view numerator = "1";
    std::string_view denominator = "1";
    if (tokens.size() == 2) {
      const std::string_view rate = tokens[1];
      const std::size_t slash = rate.find('/');
      if (!rate.starts_with("rate=") || slash == std::string_view::npos) {
        well_formed = false;
      } else {
        numerator = rate.substr(5, slash - 5);
        denominator = rate.substr(slash + 1);
      }
    }
    const auto term = [](std::string_view digits) -> std::optional<std::uint64_t> {
      if (!all_digits(digits) || digits.front() == '0') return std::nullopt;
      if (digits.size() > 10) return std::uint64_t{1} << 32;  // past 32 bits either way
      std::uint64_t value = 0;
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
      return value;
    };
    const std::optional<std::uint64_t> n = term(numerator);
    const std::optional<std::uint64_t> d = term(denominator);
    const auto too_wide = [](std::optional<std::uint64_t> v) { return v && *v > 0xFFFF'FFFFu; };
    if (well_formed && (too_wide(n) || too_wide(d)))
      return judge("unsupported", "direct", kRatioTooWide);
    if (!well_formed || !n || !d) return judge("malformed", "direct", kDirectMalformed);

    const auto rate_n = static_cast<std::uint32_t>(*n);
    relationship["rate_numerator"] = rate_n;
    relationship["rate_denominator"] = static_cast<std::uint32_t>(*d);
    if (nominal_rate_hz)
      relationship["effective_rate_numerator"] = format_rate_product(rate_n, *nominal_rate_hz);
    return reference_count > 0 ? judge("declared", "direct", kDirectDeclared)
                               : judge("conflicting", "direct", kDirectWithoutReference);
  }

  std::string_view stream = first;
  if (stream.starts_with("IEEE1722=")) stream.remove_prefix(9);
  return judge("unsupported", parse_eui_groups(stream, 8) ? "stream_referenced" : "unsupported",
               kRelationshipNotEvaluated);
}

json evaluate_declared_clock(const config::SourceConfig& source,
                             const config::ClockDeclarations& declarations,
                             const PtpAssessment* ptp, bool telemetry_current,
                             const RtpObservation* observation, std::uint64_t now_ns) {
  // The nominal RTP rate: the analysis clock rate of an analysis-only source, else its rate.
  std::optional<std::uint32_t> nominal_rate;
  if (source.analysis) {
    nominal_rate = source.analysis->clock_rate;
  } else {
    nominal_rate = source.sample_rate;
  }

  const bool current = observation_current(source, telemetry_current, observation, now_ns);
  std::optional<std::uint32_t> ssrc;
  if (!source.ssrc_auto) {
    ssrc = source.ssrc;
  } else if (current) {
    ssrc = observation->pinned_ssrc;
  }

  struct Leg {
    std::string_view name;
    std::string_view interface;
  };
  std::vector<Leg> legs = {{"A", source.media_interface}};
  if (source.leg_b) legs.push_back({"B", source.leg_b->media_interface});

  json leg_documents = json::array();
  std::vector<std::string> statuses;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    const config::clock_metadata::Section* media =
        i < declarations.media.size() ? &declarations.media[i] : nullptr;
    LegVerdict verdict = evaluate_leg(legs[i].name, legs[i].interface, declarations, media, ssrc,
                                      current, ptp, nominal_rate);
    leg_documents.push_back(std::move(verdict.document));
    statuses.push_back(std::move(verdict.status));
  }

  const auto any_leg = [&](std::string_view status) {
    return std::ranges::find(statuses, status) != statuses.end();
  };
  std::string_view status = "unknown";
  if (any_leg("conflicting")) {
    status = "conflicting";
  } else if (any_leg("malformed")) {
    status = "malformed";
  } else if (any_leg("mismatch")) {
    status = "mismatch";
  } else if (std::ranges::all_of(statuses,
                                 [](const std::string& s) { return s == "consistent"; })) {
    status = "consistent";
  }

  return {{"status", status},
          {"basis", kClockChecksBasis},
          {"nominal_rtp_rate_hz", optional_value(nominal_rate)},
          {"legs", std::move(leg_documents)},
          {"rtp_observation_scope", kClockObservationScope},
          {"source_observation_current", current},
          {"local_observation_age_ms", ptp ? optional_value(ptp->age_ms) : json()},
          {"local_measurement_age_ms", ptp ? optional_value(ptp->measurement_age_ms) : json()},
          {"sender_lock", "unknown"},
          {"rtp_ptp_alignment",
           {{"status", "unsupported"}, {"offset_ns", nullptr}, {"reason", kAlignmentUnsupported}}},
          {"scope", kClockChecksScope},
          {"source", kRfc7273Link}};
}

}  // namespace clock_reference
