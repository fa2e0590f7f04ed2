// Named programmes of a source as the live views see them: the programme identity carried by
// alarms, events and analysis answers, its equality, and the labels that show which physical
// channel each layout role takes.
import {LAYOUT_ROLES, parseProgramme} from './config-model.js';

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Absent or null reads as no programme; otherwise one named programme over `source_channels`.
export function parseProgrammeIdentity(value) {
  if (value === undefined || value === null) return null;
  if (!isObject(value)) throw new Error('Invalid API object');
  const sourceChannels = value.source_channels;
  if (!Number.isInteger(sourceChannels) || sourceChannels < 1 || sourceChannels > 64) {
    throw new Error('Invalid physical programme channel count.');
  }
  const {source_channels: _, ...programme} = value;
  return {...parseProgramme(programme, sourceChannels), source_channels: sourceChannels};
}

export function sameProgramme(a, b) {
  if ((a ?? null) === null || (b ?? null) === null) return (a ?? null) === (b ?? null);
  return a.programme_id === b.programme_id && a.label === b.label && a.layout === b.layout &&
      (a.source_channels ?? null) === (b.source_channels ?? null) &&
      a.channels.length === b.channels.length &&
      a.channels.every((channel, index) => channel === b.channels[index]);
}

export function programmeLabel(programme) {
  const roles = LAYOUT_ROLES[programme.layout] ?? [];
  const mapping = roles.map((role, index) => `${role} ← CH ${programme.channels[index]}`);
  return `${programme.label} [${programme.programme_id}] · ${mapping.join(' / ')}`;
}

export function programmeRoleLabels(programme) {
  const roles = LAYOUT_ROLES[programme.layout] ?? [];
  return roles.map((role, index) => `${role} · physical CH ${programme.channels[index]}`);
}
