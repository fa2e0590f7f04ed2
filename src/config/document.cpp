// Configuration records: readers over the strict record layer, the three written forms of the
// editable configuration, the validations, and the loading of the configuration file. The file
// is inspected through a path-only descriptor before it is opened for reading, so that naming a
// FIFO or a device never opens it (opening some devices has effects of its own).
#include "config/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clock_reference/ptp.hpp"
#include "clock_reference/summary.hpp"
#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "logger/config_structure.hpp"
#include "model/read_audio_quality.hpp"
#include "ptp/capture_observer.hpp"

namespace config {
namespace {

constexpr std::string_view kCannotOpen = "cannot open configuration";
constexpr std::string_view kCannotInspect = "cannot inspect configuration";
constexpr std::string_view kNotBoundedRegularFile = "configuration must be a bounded regular file";
constexpr std::string_view kCannotRead = "cannot read configuration";
constexpr std::string_view kInvalidConfigurationPrefix = "invalid configuration: ";
constexpr std::string_view kConfigExceedsBound = "configuration exceeds 262144 bytes";
constexpr std::string_view kInvalidEditableConfig = "invalid editable configuration";
constexpr std::string_view kInvalidEditableConfigPrefix = "invalid editable configuration: ";
constexpr std::string_view kExceedsMetadataBound = "editable configuration exceeds metadata bound";
// Until notification delivery and SNMP export are part of the server, their settings are kept
// as written and only their disabled forms are accepted.
constexpr std::string_view kNotificationsUnsupported =
    "enabled notification destinations are not supported by this server yet";
constexpr std::string_view kSnmpUnsupported =
    "SNMP profiles other than disabled are not supported by this server yet";

constexpr std::array<std::string_view, 2> kNotificationMembers{"webhooks", "smtp"};
constexpr std::array<std::string_view, 10> kSnmpMembers{
    "profile",       "root_oid",        "bind",          "community_file",  "trap_target",
    "snapshot_file", "snmptrap_binary", "snmp_conf_dir", "management_bind", "engine_id"};
constexpr std::array<std::string_view, 3> kSnmpProfiles{"disabled", "lab_v2c_loopback",
                                                        "net_snmp_v3"};

using common::text_failure;

// No object anywhere inside holds a member twice.
common::ReadStatus refuse_nested_duplicates(const common::JsonNode& n) {
  if (n.is_object()) {
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < n.keys.size(); ++i)
      if (!seen.insert(n.keys[i]).second) return common::detail::duplicate_field(n, i);
  }
  for (const common::JsonNode& item : n.items)
    if (auto r = refuse_nested_duplicates(item); !r) return r;
  return {};
}

common::ReadStatus read_raw_object(const common::JsonNode& n, std::string_view record,
                                   std::span<const std::string_view> members, RawJsonObject& out) {
  if (!n.is_object()) return common::invalid_type(n, fmt::format("struct {}", record));
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    bool known = false;
    for (std::string_view member : members) known = known || member == n.keys[i];
    if (!known) return common::detail::unknown_field(n, i, members);
  }
  if (auto r = refuse_nested_duplicates(n); !r) return r;
  out.text = common::dump_json_value(common::json_value_from_node(n));
  return {};
}

// A destination is an object whose "enabled", when given, is a boolean.
common::ReadStatus check_destination_form(const common::JsonNode& n, std::string_view record) {
  if (!n.is_object()) return common::invalid_type(n, fmt::format("struct {}", record));
  if (const common::JsonNode* enabled = n.find("enabled"))
    if (enabled->kind != common::JsonKind::Bool) return common::invalid_type(*enabled, "a boolean");
  return {};
}

bool destination_enabled(const nlohmann::json& destination) {
  auto it = destination.find("enabled");
  return it != destination.end() && it->is_boolean() && it->get<bool>();
}

std::expected<void, std::string> check_notifications(const NotificationConfig& notifications) {
  if (notifications.absent()) return {};
  const auto value = nlohmann::json::parse(notifications.text, nullptr, false);
  if (!value.is_object()) return text_failure(kNotificationsUnsupported);
  if (auto webhooks = value.find("webhooks"); webhooks != value.end())
    for (const auto& webhook : *webhooks)
      if (destination_enabled(webhook)) return text_failure(kNotificationsUnsupported);
  if (auto smtp = value.find("smtp"); smtp != value.end() && smtp->is_object())
    if (destination_enabled(*smtp)) return text_failure(kNotificationsUnsupported);
  return {};
}

std::expected<void, std::string> check_snmp(const SnmpConfig& snmp) {
  if (snmp.absent()) return {};
  const auto value = nlohmann::json::parse(snmp.text, nullptr, false);
  if (!value.is_object()) return text_failure(kSnmpUnsupported);
  auto profile = value.find("profile");
  if (profile == value.end()) return {};
  // The reader admitted a profile word or its one-member object form.
  std::string word;
  if (profile->is_string())
    word = profile->get<std::string>();
  else if (profile->is_object() && profile->size() == 1)
    word = profile->begin().key();
  if (word != "disabled") return text_failure(kSnmpUnsupported);
  return {};
}

// Counts the bytes of a document and refuses the first write beyond the bound.
class BoundedCount final : public common::JsonSink {
 public:
  common::IoResult<void> write_all(std::string_view bytes) override {
    if (bytes.size() > kConfigTextBound - used_) {
      exceeded_ = true;
      return std::unexpected(common::invalid_data_error(kConfigExceedsBound));
    }
    used_ += bytes.size();
    return {};
  }
  bool exceeded() const { return exceeded_; }

 private:
  std::size_t used_ = 0;
  bool exceeded_ = false;
};

void write_sources(common::JsonWriter& w, const std::vector<SourceConfig>& sources,
                   bool canonical) {
  w.key("sources").begin_array();
  for (const SourceConfig& source : sources) {
    if (!canonical) {
      write_source_config(w, source);
      continue;
    }
    SourceConfig copy = source;
    clock_reference::refresh_clock_summary_cache(copy);
    copy.original_sdp.reset();
    write_source_config(w, copy);
  }
  w.end_array();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Member codecs

common::ReadStatus NodePurposeMember::read(const common::JsonNode& n,
                                           std::optional<NodePurpose>& out) {
  auto purpose = read_node_purpose(n);
  if (!purpose) return std::unexpected(std::move(purpose.error()));
  out = *purpose;
  return {};
}

void NodePurposeMember::write(common::JsonWriter& w, const std::optional<NodePurpose>& v) {
  if (v)
    w.string(common::enum_word(*v));
  else
    w.null();
}

common::ReadStatus NotificationConfigCodec::read(const common::JsonNode& n,
                                                 NotificationConfig& out) {
  if (auto r = read_raw_object(n, "NotificationConfig", kNotificationMembers, out); !r) return r;
  if (const common::JsonNode* webhooks = n.find("webhooks")) {
    if (!webhooks->is_array()) return common::invalid_type(*webhooks, "a sequence");
    for (const common::JsonNode& webhook : webhooks->items)
      if (auto r = check_destination_form(webhook, "WebhookConfig"); !r) return r;
  }
  if (const common::JsonNode* smtp = n.find("smtp"); smtp && !smtp->is_null())
    return check_destination_form(*smtp, "SmtpConfig");
  return {};
}

void NotificationConfigCodec::write(common::JsonWriter& w, const NotificationConfig& v) {
  w.raw_value(v.absent() ? std::string_view("{}") : std::string_view(v.text));
}

common::ReadStatus SnmpConfigCodec::read(const common::JsonNode& n, SnmpConfig& out) {
  if (auto r = read_raw_object(n, "SnmpConfig", kSnmpMembers, out); !r) return r;
  if (const common::JsonNode* profile = n.find("profile")) {
    std::size_t index = 0;
    const common::JsonNode* content = nullptr;
    if (auto r =
            common::read_externally_tagged(*profile, "SnmpProfile", kSnmpProfiles, index, content);
        !r)
      return r;
    if (content && !content->is_null()) return common::invalid_type(*content, "unit variant");
  }
  return {};
}

void SnmpConfigCodec::write(common::JsonWriter& w, const SnmpConfig& v) {
  w.raw_value(v.absent() ? std::string_view("{}") : std::string_view(v.text));
}

// ---------------------------------------------------------------------------------------
// Node purpose

std::expected<NodePurpose, common::JsonReadError> read_node_purpose(const common::JsonNode& n) {
  return common::read_json_node<NodePurpose>(n);
}

std::expected<NodePurpose, std::string> match_node_purpose(std::string_view name) {
  if (auto purpose = common::enum_from_word<NodePurpose>(name)) return *purpose;
  const common::JsonNode at;
  return std::unexpected(
      common::unknown_variant(at, name, common::EnumWords<NodePurpose>::words).error().message);
}

// ---------------------------------------------------------------------------------------
// Editable configuration

std::expected<EditableConfig, common::JsonReadError> read_editable_config(
    const common::JsonNode& n) {
  return common::read_json_node<EditableConfig>(n);
}

std::expected<EditableConfig, std::string> editable_config_from_json(std::string_view text) {
  return common::read_json_text<EditableConfig>(text);
}

common::IoResult<void> write_editable_config_form(common::JsonSink& sink,
                                                  const EditableConfig& config,
                                                  EditableConfigForm form) {
  common::JsonWriter w(sink);
  w.begin_object();
  const auto purpose = [&] {
    if (config.node_purpose) w.key("node_purpose").string(common::enum_word(*config.node_purpose));
  };
  if (form == EditableConfigForm::Stored) {
    w.key("version").u64(config.version);
    purpose();
  } else {
    purpose();
    w.key("version").u64(config.version);
  }
  write_sources(w, config.sources, form == EditableConfigForm::Canonical);
  if (!config.http_audio_sources.empty()) {
    w.key("http_audio_sources").begin_array();
    for (const HttpAudioSourceConfig& source : config.http_audio_sources)
      write_http_audio_source(w, source);
    w.end_array();
  }
  w.key("thresholds");
  write_threshold_groups(w, config.thresholds);
  if (form == EditableConfigForm::Value || !audio_quality_is_default(config.audio_quality))
    write_audio_quality_member(w, config.audio_quality);
  w.end_object();
  return w.status();
}

common::IoResult<void> write_editable_config(std::string& out, const EditableConfig& config) {
  common::StringSink sink(out);
  return write_editable_config_form(sink, config, EditableConfigForm::Canonical);
}

common::IoResult<std::string> editable_config_to_json(const EditableConfig& config) {
  std::string out;
  out.reserve(128);
  if (auto r = write_editable_config(out, config); !r) return std::unexpected(r.error());
  return out;
}

EditableConfig clone_editable_config(const EditableConfig& config) {
  // Every member is a value type: the copy owns its own lists and texts.
  return config;
}

// ---------------------------------------------------------------------------------------
// Validation

std::expected<void, std::string> validate_editable_config(const EditableConfig& config) {
  if (auto r = logger::validate_config_structure(config.version, config.sources,
                                                 config.http_audio_sources, config.thresholds);
      !r)
    return r;
  if (auto r = model::validate_live_analysis_selection(config.audio_quality, config.sources,
                                                       config.http_audio_sources);
      !r)
    return r;
  BoundedCount count;
  if (auto r = write_editable_config_form(count, config, EditableConfigForm::Value); !r) {
    if (count.exceeded()) return text_failure(kConfigExceedsBound);
    return std::unexpected(r.error().message());
  }
  return {};
}

std::expected<StoredEditableConfig, std::string> prepare_stored_editable_config(
    const EditableConfig& config) {
  if (auto r = validate_editable_config(config); !r) return std::unexpected(std::move(r.error()));
  StoredEditableConfig stored;
  common::StringSink sink(stored.payload);
  if (auto r = write_editable_config_form(sink, config, EditableConfigForm::Stored); !r)
    return std::unexpected(invalid_editable_config_error(r.error()));
  if (stored.payload.size() > kConfigTextBound) return text_failure(kExceedsMetadataBound);
  stored.config = clone_editable_config(config);
  return stored;
}

std::expected<EditableConfig, std::string> parse_editable_config(std::string_view text) {
  if (text.size() > kConfigTextBound) return text_failure(kConfigExceedsBound);
  auto config = editable_config_from_json(text);
  if (!config)
    return std::unexpected(fmt::format("{}{}", kInvalidEditableConfigPrefix, config.error()));
  if (auto r = validate_editable_config(*config); !r) return std::unexpected(std::move(r.error()));
  return std::move(*config);
}

std::string invalid_editable_config_error(const common::IoError&) {
  return std::string(kInvalidEditableConfig);
}

std::expected<void, std::string> validate_config(const Config& config) {
  if (auto r = logger::validate_config_structure(config.version, config.sources,
                                                 config.http_audio_sources, config.thresholds);
      !r)
    return r;
  if (auto r = model::validate_live_analysis_selection(config.audio_quality, config.sources,
                                                       config.http_audio_sources);
      !r)
    return r;
  if (auto r = check_notifications(config.notifications); !r) return r;
  if (auto r = check_snmp(config.snmp); !r) return r;
  if (auto r = clock_reference::validate_ptp_endpoint(config.ptp); !r) return r;
  return ptp::validate_packet_observer(config.packet_observer);
}

// ---------------------------------------------------------------------------------------
// Configuration file

std::expected<Config, std::string> load_config_file(
    const std::filesystem::path& path, std::optional<std::string_view> writable_by_others_refusal) {
  // A path-only descriptor opens nothing: no FIFO waits, no device driver runs.
  common::UniqueFd probe(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!probe) return text_failure(kCannotOpen);
  struct stat probed {};
  if (::fstat(probe.get(), &probed) != 0) return text_failure(kCannotInspect);
  // O_PATH with O_NOFOLLOW gives the link itself rather than failing on it.
  if (S_ISLNK(probed.st_mode)) return text_failure(kCannotOpen);
  if (!S_ISREG(probed.st_mode) || probed.st_size < 0 ||
      static_cast<std::uint64_t>(probed.st_size) > kConfigTextBound)
    return text_failure(kNotBoundedRegularFile);

  // Reopening through the descriptor reaches the same inode, whatever the path names now.
  const std::string reopen = fmt::format("/proc/self/fd/{}", probe.get());
  common::UniqueFd fd(::open(reopen.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return text_failure(kCannotOpen);
  probe.reset();
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return text_failure(kCannotInspect);
  if (status.st_dev != probed.st_dev || status.st_ino != probed.st_ino ||
      !S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > kConfigTextBound)
    return text_failure(kNotBoundedRegularFile);
  if (writable_by_others_refusal && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return text_failure(*writable_by_others_refusal);

  // One byte beyond the bound is read, so that a file that grew is refused by the text bound.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[16384];
  while (bytes.size() < kConfigTextBound + 1) {
    const std::size_t want = std::min(sizeof buffer, kConfigTextBound + 1 - bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return text_failure(kCannotRead);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();
  return read_config(bytes);
}

std::expected<Config, std::string> read_config(std::string_view text) {
  if (text.size() > kConfigTextBound) return text_failure(kConfigExceedsBound);
  auto config = common::read_json_text<Config>(text);
  if (!config)
    return std::unexpected(fmt::format("{}{}", kInvalidConfigurationPrefix, config.error()));
  if (auto r = validate_config(*config); !r) return std::unexpected(std::move(r.error()));
  return std::move(*config);
}

EditableConfig to_editable_config(const Config& config) {
  EditableConfig out;
  out.node_purpose = config.node_purpose;
  out.version = config.version;
  out.sources = config.sources;
  out.http_audio_sources = config.http_audio_sources;
  out.thresholds = config.thresholds;
  out.audio_quality = config.audio_quality;
  return out;
}

}  // namespace config
