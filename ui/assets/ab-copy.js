// A/B copy timing: the server's digest-matched comparison of the two local receive copies of a
// redundant source. It is shown only while current, and always with what it does not prove.
import {validLiveRevision} from './api.js';

const LIMIT_TEXT = 'Digest-matched local receive/processing copies only; 20 ms matching window, ' +
    '2 s display freshness. Not wire/PTP delay, physical-path or HA proof.';
const MAX_DELTA_NS = 20000000;
const MAX_SAMPLE_AGE_MS = 2000;
const KEYS = ['schema_version', 'revision', 'state', 'b_minus_a_ns', 'sample_age_ms'];

export function parseCopyObservation(value) {
  if (value === undefined || value === null) return null;
  if (value === null || typeof value !== 'object' || Array.isArray(value) ||
      Object.keys(value).length !== KEYS.length || KEYS.some((key) => !Object.hasOwn(value, key)) ||
      value.schema_version !== 1 || !validLiveRevision(value.revision) ||
      Number(value.revision.at(-1)) % 2 !== 0) {
    throw new Error('Invalid A/B observation schema');
  }
  if (value.state === 'matched') {
    if (value.revision === '0' || !Number.isSafeInteger(value.b_minus_a_ns) ||
        Math.abs(value.b_minus_a_ns) > MAX_DELTA_NS || !Number.isSafeInteger(value.sample_age_ms) ||
        value.sample_age_ms < 0 || value.sample_age_ms > MAX_SAMPLE_AGE_MS) {
      throw new Error('Invalid matched copy sample');
    }
  } else if (value.state === 'unavailable') {
    if (value.b_minus_a_ns !== null || value.sample_age_ms !== null) {
      throw new Error('Invalid unavailable copy sample');
    }
  } else {
    throw new Error('Invalid A/B observation schema');
  }
  return {...value};
}

// `current` says the source's telemetry is current; `elapsed` is the local time since sampling.
export function copyObservationText(observation, current, elapsed) {
  if (current && observation?.state === 'matched' &&
      observation.sample_age_ms + Math.max(0, elapsed) <= MAX_SAMPLE_AGE_MS) {
    const delta = observation.b_minus_a_ns;
    const signed = delta > 0 ? `+${delta}` : `${delta}`;
    const age = Math.floor(observation.sample_age_ms + Math.max(0, elapsed));
    return `A/B local B−A ${signed} ns (positive: B observed later); sample age ${age} ms. ` +
        LIMIT_TEXT;
  }
  return `A/B copy timing unavailable. ${LIMIT_TEXT}`;
}
