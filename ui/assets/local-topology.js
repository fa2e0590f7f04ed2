// What this node receives per source: the state of each A/B transport leg and of the pair, read
// from the last snapshot and the local time since it was sampled. A reported adverse state is
// never upgraded by recent packets, and nothing counts as current without current telemetry.
import {AUDIO_FRESH_MS, TELEMETRY_FRESH_MS, effectiveAge, isRaised} from './model.js';

function legState(leg, current, elapsed) {
  if (!current) return 'unknown';
  if (leg.state !== 'receiving') return leg.state;
  const age = effectiveAge(leg.last_packet_age_ms, elapsed);
  if (age === null) return 'unknown';
  return age >= AUDIO_FRESH_MS ? 'lost' : 'receiving';
}

// { current, redundancy: null | {state, legs: [{leg, state, interface}]}, attention }
export function localReceiveTopology(source, connected, elapsed) {
  const telemetry = effectiveAge(source.telemetry_age_ms, elapsed);
  const current = connected && source.enabled && source.state !== 'disabled' &&
      telemetry !== null && telemetry <= TELEMETRY_FRESH_MS;
  const interfaces = new Map((source.declared_clock_checks?.legs ?? [])
      .map((leg) => [leg.leg, leg.interface]));
  let redundancy = null;
  if (source.redundancy !== null) {
    const legs = source.redundancy.legs.map((leg) => ({leg: leg.leg,
      state: legState(leg, current, elapsed), interface: interfaces.get(leg.leg) ?? null}));
    const reported = source.redundancy.state;
    const lost = legs.filter((leg) => leg.state === 'lost').length;
    let state;
    if (!current || reported === 'unknown') state = 'unknown';
    else if (reported === 'lost' || lost === 2) state = 'lost';
    else if (reported === 'degraded' || lost === 1) state = 'degraded';
    else if (legs.some((leg) => leg.state !== 'receiving')) state = 'unknown';
    else state = 'healthy';
    redundancy = {enabled: source.redundancy.enabled, state, legs};
  }
  const disabled = source.state === 'disabled';
  const attention = source.alarms.some(isRaised) ||
      (source.state !== 'receiving' && !disabled) ||
      (!disabled && redundancy !== null && redundancy.enabled && redundancy.state !== 'healthy');
  return {current, redundancy, attention};
}
