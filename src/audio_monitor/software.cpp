// The software analysis service's record, its configuration boundary and its owner table. Lock
// order: owner table, then the publication map or the evidence registry, then one evidence.
#include "audio_monitor/software.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace audio_monitor {

namespace {

void software_publish_snapshot_locked(ContextShared& shared, const SoftwareOwnerTable& table) {
  auto snapshot = std::make_shared<SettingsSnapshot>();
  snapshot->slots = table.slots;
  snapshot->settings_revision = table.settings_revision;
  snapshot->invalidation_generation = table.invalidation_generation;
  snapshot->floor_dbfs = table.settings.floor_dbfs;
  snapshot->loops_enabled = table.settings.loops_enabled;
  // A reader that loaded the old snapshot keeps it alive through its own reference.
  shared.settings.store(std::shared_ptr<const SettingsSnapshot>(std::move(snapshot)),
                        std::memory_order_release);
}

NativeSourceMap software_native_sources_of(std::span<const config::SourceConfig> sources) {
  NativeSourceMap natives;
  for (const config::SourceConfig& source : sources)
    natives[source.source_id] = std::vector<common::ProgrammeDefinition>(
        source.programmes.begin(), source.programmes.end());
  return natives;
}

bool software_is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::shared_ptr<SourceAnalysisEntry> software_entry_at(const SoftwareOwnerTable& table,
                                              std::uint64_t slot) {
  auto at = table.slots->find(slot);
  return at == table.slots->end() ? nullptr : at->second;
}

OwnerToken software_token_with_entry_locked(const SoftwareOwnerTable& table,
                                   const std::shared_ptr<SoftwareOwnerTable>& self,
                                   std::string_view source_id) {
  OwnerToken token = make_owner_token_locked(table, self, source_id);
  if (token.has_slot == 1) {
    if (auto entry = software_entry_at(table, token.slot)) {
      token.entry = std::move(entry);
      token.entry_generation = table.invalidation_generation;
    }
  }
  return token;
}

}  // namespace

void ChangeSignal::bump() {
  {
    std::lock_guard lock(mutex);
    if (counter != UINT64_MAX) ++counter;
  }
  changed.notify_all();
}

void count_drop(ContextShared& shared, DropReason reason) {
  shared.drops[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<const SettingsSnapshot> load_settings(const ContextShared& shared) {
  return shared.settings.load(std::memory_order_acquire);
}

std::expected<SoftwareService, std::string_view> new_software_service(
    const config::AudioQualityConfig& settings, std::uint64_t settings_revision,
    std::span<const config::SourceConfig> sources, std::uint8_t owner_count) {
  if (owner_count < 1 || owner_count > 4) return std::unexpected(kSoftwareOwnerCount);
  WorkerContext context{std::make_shared<ContextShared>()};
  context->owner_count = owner_count;
  for (std::uint8_t i = 0; i < owner_count; ++i)
    context->wakes.push_back(std::make_unique<OwnerWakeSlot>());
  {
    // Owners may read a snapshot even when the first apply finds nothing to change.
    std::lock_guard lock(context->table->mutex);
    software_publish_snapshot_locked(*context, *context->table);
  }
  apply_configured_sources(context, settings, settings_revision, sources);
  SoftwareService service;
  service.context = context;
  for (std::uint64_t i = 0; i < owner_count; ++i) service.owners.push_back({context, i});
  return service;
}

void apply_configured_sources(WorkerContext& context, const config::AudioQualityConfig& settings,
                              std::uint64_t settings_revision,
                              std::span<const config::SourceConfig> sources) {
  ContextShared& shared = *context;
  NativeSourceMap natives = software_native_sources_of(sources);
  SoftwareOwnerTable& table = *shared.table;
  {
    std::lock_guard lock(table.mutex);
    const bool all_have_media = std::all_of(table.identities.begin(), table.identities.end(),
                                            [](const AnalysisIdentity& i) { return i.media; });
    if (table.settings_revision == settings_revision && table.settings == settings &&
        all_have_media && table.native_sources == natives)
      return;
    discard_ready_inputs(shared.cells);
    for (const auto& [slot, entry] : *table.slots)
      entry->retired.store(true, std::memory_order_release);
    table.slots = std::make_shared<const OwnerSlotMap>();
    table.settings_revision = settings_revision;
    table.settings = settings;
    table.identities.clear();
    table.software_sources.clear();
    table.native_sources = std::move(natives);
    table.invalidation_generation =
        shared.invalidation_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    {
      std::lock_guard publications(shared.publication_mutex);
      shared.publications.clear();
    }
    retire_all_evidence(context);
    software_publish_snapshot_locked(shared, table);
    wake_software_owners(shared);
  }
  shared.change.bump();
}

std::uint64_t owner_for_source(std::uint64_t owner_count, std::string_view source_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(source_id.data()), source_id.size(), digest);
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | digest[i];
  return value % owner_count;
}

void wake_software_owners(ContextShared& shared) {
  for (const auto& slot : shared.wakes) {
    std::lock_guard lock(slot->mutex);
    if (!slot->registered) continue;
    slot->woken = true;
    slot->changed.notify_all();
  }
}

std::string normalised_source_reference(std::string_view source_id) {
  std::string out;
  out.reserve(source_id.size());
  for (char c : source_id) {
    if (c == '-') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

bool is_valid_software_source_id(std::string_view id) {
  bool shaped = false;
  if (id.size() == 36) {
    shaped = true;
    for (std::size_t i = 0; i < id.size() && shaped; ++i) {
      const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
      shaped = dash_position ? id[i] == '-' : software_is_hex(id[i]);
    }
  } else if (id.size() == 32) {
    shaped = std::all_of(id.begin(), id.end(), software_is_hex);
  }
  return shaped && id.find_first_not_of("0-") != std::string_view::npos;
}

OwnerToken make_owner_token_locked(const SoftwareOwnerTable& table,
                                   const std::shared_ptr<SoftwareOwnerTable>& self,
                                   std::string_view source_id) {
  OwnerToken token;
  token.table = self;
  token.source_id = std::string(source_id);
  if (auto at = table.software_sources.find(token.source_id); at != table.software_sources.end()) {
    token.has_slot = 1;
    token.slot = at->second.first;
    token.owner_revision = at->second.second;
  } else {
    token.owner_revision = table.owner_revision + 1;  // wraps to 0 at the top
  }
  token.binding_generation = table.invalidation_generation;
  return token;
}

bool is_token_current_locked(const SoftwareOwnerTable& table, const OwnerToken& token) {
  if (token.binding_generation != table.invalidation_generation) return false;
  if (auto at = table.software_sources.find(token.source_id); at != table.software_sources.end())
    return token.has_slot == 1 && token.slot == at->second.first &&
           token.owner_revision == at->second.second;
  return token.has_slot == 0 && table.owner_revision != UINT64_MAX &&
         token.owner_revision == table.owner_revision + 1;
}

bool aliases_native_source(const NativeSourceMap& natives, std::string_view source_id) {
  const std::string wanted = normalised_source_reference(source_id);
  for (const auto& [id, programmes] : natives)
    if (normalised_source_reference(id) == wanted) return true;
  return false;
}

AnalysisIdentity build_software_identity(std::uint64_t slot,
                                         const config::AudioQualityConfig& settings,
                                         const SoftwareIdentity& identity) {
  AnalysisIdentity out;
  out.source_id = identity.source_id;
  out.media = identity;
  out.slot = slot;
  out.channels = identity.format.known ? identity.format.channels : 2;
  out.sample_rate = identity.format.known ? identity.format.sample_rate : 48000;
  out.native_byte = 0;
  out.settings_byte = static_cast<std::uint8_t>(settings.standard);
  out.layout_flag = identity.format.known && identity.format.channels == 1 ? 0 : 1;
  return out;
}

OwnerToken pending_owner(WorkerContext& context, std::string_view source_id) {
  SoftwareOwnerTable& table = *context->table;
  std::lock_guard lock(table.mutex);
  return make_owner_token_locked(table, context->table, source_id);
}

std::expected<OwnerToken, std::string_view> refresh_pending_owner(WorkerContext& context,
                                                                  const OwnerToken& current) {
  SoftwareOwnerTable& table = *context->table;
  std::lock_guard lock(table.mutex);
  OwnerToken fresh = make_owner_token_locked(table, context->table, current.source_id);
  if (current.table.lock() != context->table ||
      current.binding_generation != table.invalidation_generation || current.has_slot != 0 ||
      fresh.has_slot != 0 || current.owner_revision == 0 ||
      fresh.owner_revision < current.owner_revision)
    return std::unexpected(kPendingOwnerChanged);
  return fresh;
}

std::expected<OwnerToken, std::string_view> admit_software_analysis(
    WorkerContext& context, const OwnerToken& token,
    const std::optional<SoftwareIdentity>& identity) {
  ContextShared& shared = *context;
  SoftwareOwnerTable& table = *shared.table;
  std::unique_lock lock(table.mutex);
  if (token.table.lock() != shared.table || !is_token_current_locked(table, token) ||
      !is_valid_software_source_id(token.source_id) ||
      (identity && identity->source_id != token.source_id))
    return std::unexpected(kStaleOwnerTransaction);
  std::uint64_t slot = 0;
  if (token.has_slot == 1) {
    slot = token.slot;
  } else {
    if (!table.next_free_slot || *table.next_free_slot < kLowestSoftwareSlot)
      return std::unexpected(kSlotSpaceExhausted);
    slot = *table.next_free_slot;
  }
  std::optional<AnalysisIdentity> built;
  if (identity) {
    const auto& ids = table.settings.source_ids;
    if (!table.settings.enabled ||
        (!ids.empty() && std::find(ids.begin(), ids.end(), token.source_id) == ids.end()))
      return std::unexpected(kNotSelected);
    if (aliases_native_source(table.native_sources, token.source_id))
      return std::unexpected(kAliasesNative);
    built = build_software_identity(slot, table.settings, *identity);
  }
  const std::shared_ptr<SourceAnalysisEntry> present = software_entry_at(table, slot);
  if ((built && present && present->identity == *built) || (!built && !present))
    return software_token_with_entry_locked(table, shared.table, token.source_id);
  if (table.owner_revision == UINT64_MAX) return std::unexpected(kOwnerRevisionExhausted);
  const std::uint64_t revision = table.owner_revision + 1;

  retire_source_evidence(context, token.source_id);
  auto slots = std::make_shared<OwnerSlotMap>(*table.slots);
  std::shared_ptr<SourceAnalysisEntry> removed;
  if (auto at = slots->find(slot); at != slots->end()) {
    removed = at->second;
    removed->retired.store(true, std::memory_order_release);
    slots->erase(at);
  }
  std::erase_if(table.identities, [&](const AnalysisIdentity& i) {
    return i.media && i.source_id == token.source_id;
  });
  if (!built) {
    table.software_sources.erase(token.source_id);
  } else {
    if (token.has_slot == 0) {
      if (slot != 0 && slot - 1 >= kLowestSoftwareSlot)
        table.next_free_slot = slot - 1;
      else
        table.next_free_slot.reset();
    }
    table.software_sources[token.source_id] = {slot, revision};
    {
      std::lock_guard registry(shared.evidence_mutex);
      shared.evidence[token.source_id] = std::make_shared<SoftwareEvidence>();
    }
    table.identities.push_back(*built);
    auto entry = std::make_shared<SourceAnalysisEntry>();
    entry->identity = *built;
    entry->owner = owner_for_source(shared.owner_count, token.source_id);
    entry->settings_revision = table.settings_revision;
    entry->software = true;
    entry->order_key = slot;
    entry->standard = table.settings.standard;
    entry->declared_layout =
        static_cast<std::uint8_t>(built->channels == 1 ? common::ChannelLayout::Mono
                                                       : common::ChannelLayout::StereoLeftRight);
    (*slots)[slot] = std::move(entry);
  }
  table.slots = std::move(slots);
  table.owner_revision = revision;
  software_publish_snapshot_locked(shared, table);
  if (removed) retract_published_analysis(shared, *removed);
  wake_software_owners(shared);
  return software_token_with_entry_locked(table, shared.table, token.source_id);
}

void retract_published_analysis(ContextShared& shared, const SourceAnalysisEntry& entry) {
  std::lock_guard lock(shared.publication_mutex);
  auto at = shared.publications.find(entry.identity.source_id);
  if (at != shared.publications.end() && at->second.entry.get() == &entry)
    shared.publications.erase(at);
}

}  // namespace audio_monitor
