// Small configuration records shared by the model and view tests.

export function nativeSource(overrides = {}) {
  return {source_id: 'studio', label: 'Studio', channels: 2, format: 'L24',
    samples_per_packet: 48, sample_rate: 48000, enabled: true, address: '239.69.1.1',
    port: 5004, payload_type: 96, ssrc: 1, source_ip: null, media_interface: 'eth0',
    ...overrides};
}

export function configView(overrides = {}, config = {version: 1, sources: [nativeSource()],
  thresholds: []}) {
  return {protocol: 1, limits: {max_sources: null, max_channels: null, max_bytes: 262144},
    desired_revision: 7, model_revision: 7, applied_revision: 7,
    apply_status: [{source_id: 'studio', state: 'applied', reason: null}],
    pcm_transport: {ring_duration_ms: 200, slot_count: 20, block_duration_ms: 10,
      freshness_ms: 100, change_requires_restart: true},
    live_edit_scope: 'source_membership', editing_available: true, config,
    restart_required: [], last_apply_error: null, audit_sequence: 3, ...overrides};
}

