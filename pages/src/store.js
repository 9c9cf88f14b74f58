// The page's store of the host state: defaults before the first snapshot, the revision rule and the
// change test, and the derived tests every view uses.

export const PHASES = [
  'loading', 'signedOut', 'signingIn', 'access', 'setup', 'update', 'disconnected', 'connecting', 'connected',
  'disconnecting', 'updating', 'restarting', 'uninstalled',
];

// The first entry of the browser's language list whose primary subtag is "ru" or "en", else "en".
export function browserLanguage(languages) {
  for (const tag of languages || []) {
    const primary = String(tag).split(/[-_]/)[0].toLowerCase();
    if (primary === 'ru' || primary === 'en') return primary;
  }
  return 'en';
}

export function defaultState(language) {
  return {
    revision: 0, phase: 'loading', language, busy: false, setupState: 'unknown', setupComplete: false,
    helperInstalled: false, updateRequired: false, autoConnect: true, launchAtLogin: false,
    loginApprovalRequired: false, countryRouting: true, appliedCountryRouting: null, routingPending: false,
    routingNotice: false, statisticsAvailable: false, receivedBytes: 0, sentBytes: 0, devices: [],
  };
}

export class PageStore {
  constructor(language) {
    this.state = defaultState(language);
    this.pending = 0;
    this.promo = '';
    this.render = () => {};
    this.receive = () => {};
    this.beforeAction = () => {};
  }
}

export const isAcceptable = (snapshot, current) =>
  snapshot !== null && typeof snapshot === 'object' && PHASES.includes(snapshot.phase) &&
  Number.isSafeInteger(snapshot.revision) && snapshot.revision > current.revision;

const IGNORED = new Set(['revision', 'receivedBytes', 'sentBytes']);

function deepEqual(a, b) {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((v, i) => deepEqual(v, b[i]));
  }
  if (a && b && typeof a === 'object' && typeof b === 'object') {
    const ka = Object.keys(a).filter((k) => a[k] !== undefined);
    const kb = Object.keys(b).filter((k) => b[k] !== undefined);
    return ka.length === kb.length && ka.every((k) => deepEqual(a[k], b[k]));
  }
  return false;
}

// Two states differ when any key other than the revision and byte counters differs.
export function statesDiffer(a, b) {
  const keys = (s) => Object.keys(s).filter((k) => !IGNORED.has(k) && s[k] !== undefined);
  const ka = keys(a);
  const kb = keys(b);
  return ka.length !== kb.length || ka.some((k) => !deepEqual(a[k], b[k]));
}

export const isBusy = (store) => store.pending > 0 || store.state.busy === true;

export const isSignedIn = (state) =>
  Boolean(state.username) && !['loading', 'signedOut', 'signingIn'].includes(state.phase);

const ROUTING_LOCKED_PHASES = ['loading', 'connecting', 'disconnecting', 'updating', 'restarting', 'uninstalled'];
export const routingLocked = (store) =>
  isBusy(store) || store.state.updateRequired === true || ROUTING_LOCKED_PHASES.includes(store.state.phase);

export const effectiveRouting = (state) =>
  state.phase === 'connected' ? (state.appliedCountryRouting ?? null) : state.countryRouting;
