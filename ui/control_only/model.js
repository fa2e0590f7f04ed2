// Readers of the operator API's small documents.
const ROLES = new Set(['viewer', 'admin']);

export function parseSession(document) {
  if (document === null || typeof document !== 'object' || Array.isArray(document)) {
    throw new TypeError('session document must be an object');
  }
  if (!ROLES.has(document.role)) throw new TypeError('session role must be viewer or admin');
  return document.role;
}
