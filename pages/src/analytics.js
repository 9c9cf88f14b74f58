// Product analytics sent from the page itself: configured by the backend at run time, pinned to the
// built-in service origin, silent unless the browser allows tracking, with a property allowlist,
// a sanitised path, a bounded buffer before configuration and batched sends.
import { ANALYTICS_ORIGIN, BACKEND_ORIGIN, PRODUCT_WEBSITE, SUPPORT_CHAT_LINK } from './config.js';

export const EVENT_NAMES = new Set([
  '$pageview', '$pageleave', 'interaction performed', 'download clicked', 'support opened', 'desktop action completed',
  'desktop state changed', 'changelog clicked', 'painted door opened',
]);
export const ALLOWED_KEYS = [
  'route_key', 'control', 'surface', 'operation', 'entity', 'outcome', 'phase', 'platform', 'guest', 'count',
  'duration_ms', 'version', 'feature',
];
export const ALLOWED_WORDS = new Set([
  'a', 'button', 'form', 'input', 'select', 'textarea', 'click', 'submit', 'change', 'success', 'failure', 'cancelled',
  'foreground', 'background', 'ios', 'windows', 'macos', 'main', 'settings', 'welcome', 'connect', 'disconnect',
  'signIn', 'signOut', 'redeemPromo', 'update', 'rules', 'filtering', 'autoConnect', 'launchAtLogin', 'language',
  'theme', 'cancelSignIn', 'reopenSignIn', 'dismiss-error', 'loading', 'signedOut', 'signingIn', 'access', 'setup',
  'disconnected', 'connecting', 'connected', 'disconnecting', 'updating', 'restarting', 'uninstalled', 'location',
  'dedicated_ip', 'more_devices', 'router', 'other', 'popover_location', 'changelog',
]);
const ROUTE_WORDS = new Set(['settings', 'account', 'billing', 'support', 'desktop', 'welcome', 'login', 'devices']);

export const PRE_CONFIG_LIMIT = 30;
export const QUEUE_LIMIT = 200;
export const BATCH_SIZE = 20;
export const FLUSH_DELAY_MS = 5000;
export const SEND_TIMEOUT_MS = 3000;
export const CONFIG_TIMEOUT_MS = 5000;
export const MAX_NUMBER = 1000000;
export const MAX_PATH = 160;
export const DISTINCT_ID_KEY = 'product-analytics-id';

const STATIC_PROPERTIES = { service: 'vpn', service_kind: 'product', component: 'desktop' };
const CONTROLS = 'a, button, form, input, select, textarea';

// Every segment that is not a known route word or a language code becomes ":id".
export function sanitizePath(path) {
  const parts = String(path ?? '')
    .split('/')
    .map((part) => (part === '' || ROUTE_WORDS.has(part) || /^[a-z]{2}$/.test(part) ? part : ':id'));
  const joined = parts.join('/').slice(0, MAX_PATH);
  return joined === '' ? '/' : joined;
}

export function filterProperties(properties) {
  const kept = {};
  for (const key of ALLOWED_KEYS) {
    if (!properties || !Object.prototype.hasOwnProperty.call(properties, key)) continue;
    const value = properties[key];
    if (typeof value === 'boolean') kept[key] = value;
    else if (typeof value === 'number' && Number.isFinite(value)) kept[key] = Math.min(MAX_NUMBER, Math.max(0, value));
    else if (key === 'route_key' && typeof value === 'string') kept[key] = sanitizePath(value);
    else if (typeof value === 'string' && ALLOWED_WORDS.has(value)) kept[key] = value;
  }
  return kept;
}

export const captureAllowed = (navigator) =>
  Boolean(navigator) && navigator.doNotTrack !== '1' && !navigator.globalPrivacyControl;

export function randomId(crypto) {
  if (typeof crypto?.randomUUID === 'function') return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

const trimSlash = (origin) => String(origin).replace(/\/+$/, '');

// A click on a link that downloads something: a download attribute, or a path ending in an installer.
export function isDownloadLink(link) {
  if (link.hasAttribute('download')) return true;
  const path = String(link.getAttribute('href') || '').split(/[?#]/)[0].toLowerCase();
  return /\.(dmg|exe|zip)$/.test(path);
}

export class ProductAnalytics {
  // env: { window, fetch, now, backendOrigin, serviceOrigin, website, supportLink }; window gives
  // navigator, crypto, localStorage, location, history, document and the timers.
  constructor(env) {
    this.win = env.window;
    this.fetch = env.fetch || ((...args) => this.win.fetch(...args));
    this.now = env.now || (() => Date.now());
    this.backendOrigin = trimSlash(env.backendOrigin ?? BACKEND_ORIGIN);
    this.serviceOrigin = trimSlash(env.serviceOrigin ?? ANALYTICS_ORIGIN);
    this.website = trimSlash(env.website ?? PRODUCT_WEBSITE);
    this.supportLink = env.supportLink ?? SUPPORT_CHAT_LINK;
    this.started = false;
    this.config = null;
    this.buffer = [];
    this.queue = [];
    this.sending = false;
    this.flushTimer = null;
  }

  get allowed() {
    return captureAllowed(this.win.navigator);
  }

  path() {
    return sanitizePath(this.win.location?.pathname ?? '/');
  }

  async start(options = { enabled: true }) {
    if (!options.enabled || this.started) return;
    this.started = true;
    const storage = this.storage();
    this.distinctId = storage?.getItem(DISTINCT_ID_KEY) || randomId(this.win.crypto);
    this.sessionId = randomId(this.win.crypto);
    const config = await this.loadConfig();
    if (config) {
      this.config = config;
      if (config.enabled === true && this.allowed) {
        try {
          storage?.setItem(DISTINCT_ID_KEY, this.distinctId);
        } catch {
          // Storage refused: the id lasts for this page load.
        }
      }
      const buffered = this.buffer;
      this.buffer = [];
      for (const [name, properties, at] of buffered) this.capture(name, properties, at);
      this.capture('$pageview', {});
    } else {
      this.config = { enabled: false };
      this.buffer = [];
    }
    this.installListeners();
  }

  storage() {
    try {
      return this.win.localStorage;
    } catch {
      return null;
    }
  }

  // The configuration, or null for any failure: status, body, time-out or a foreign host.
  async loadConfig() {
    const controller = new AbortController();
    const timer = this.win.setTimeout(() => controller.abort(), CONFIG_TIMEOUT_MS);
    try {
      const response = await this.fetch(`${this.backendOrigin}/analytics/config`, { credentials: 'omit', signal: controller.signal });
      if (!response.ok) return null;
      const config = await response.json();
      if (!config || typeof config !== 'object') return null;
      if (config.host !== undefined && config.host !== null && trimSlash(config.host) !== this.serviceOrigin) return null;
      return config;
    } catch {
      return null;
    } finally {
      this.win.clearTimeout(timer);
    }
  }

  capture(name, properties = {}, at = this.now()) {
    if (!this.allowed || !EVENT_NAMES.has(name)) return;
    if (this.config === null) {
      if (this.buffer.length < PRE_CONFIG_LIMIT) this.buffer.push([name, properties, at]);
      return;
    }
    const { enabled, token } = this.config;
    if (enabled !== true || !token || this.queue.length >= QUEUE_LIMIT) return;
    this.queue.push(this.event(name, properties, at));
    if (this.queue.length >= BATCH_SIZE) this.flush();
    else if (this.flushTimer === null) this.scheduleFlush();
  }

  event(name, properties, at) {
    const path = this.path();
    return {
      event: name,
      timestamp: new Date(at).toISOString(),
      properties: {
        ...filterProperties(properties),
        ...STATIC_PROPERTIES,
        environment: typeof this.config.environment === 'string' ? this.config.environment : 'production',
        analytics_schema_version: 1,
        $geoip_disable: true,
        $process_person_profile: false,
        distinct_id: this.distinctId,
        $session_id: this.sessionId,
        $insert_id: randomId(this.win.crypto),
        $lib: 'brenlow-capture',
        $lib_version: '1',
        $current_url: `${this.website}/desktop`,
        $pathname: path,
        route_key: path,
      },
    };
  }

  scheduleFlush() {
    this.flushTimer = this.win.setTimeout(() => {
      this.flushTimer = null;
      this.flush();
    }, FLUSH_DELAY_MS);
  }

  flush() {
    if (this.flushTimer !== null) this.win.clearTimeout(this.flushTimer);
    this.flushTimer = null;
    if (this.sending || this.queue.length === 0 || !this.config?.token || !this.allowed) return;
    const batch = this.queue.splice(0, BATCH_SIZE);
    this.sending = true;
    this.send(batch).finally(() => {
      this.sending = false;
      if (this.queue.length > 0 && this.flushTimer === null) this.scheduleFlush();
    });
  }

  // One request; a failed or timed-out batch is lost.
  async send(batch) {
    const controller = new AbortController();
    const timer = this.win.setTimeout(() => controller.abort(), SEND_TIMEOUT_MS);
    try {
      await this.fetch(`${this.serviceOrigin}/batch/`, {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
        body: JSON.stringify({ api_key: this.config.token, batch }),
        credentials: 'omit',
        keepalive: true,
        signal: controller.signal,
      });
    } catch {
      // Lost: analytics never disturb the page.
    } finally {
      this.win.clearTimeout(timer);
    }
  }

  installListeners() {
    const win = this.win;
    const doc = win.document;
    let lastPath = win.location?.pathname;
    const pathChanged = () => {
      if (win.location.pathname === lastPath) return;
      lastPath = win.location.pathname;
      this.capture('$pageview', {});
    };
    for (const method of ['pushState', 'replaceState']) {
      const original = win.history?.[method];
      if (typeof original !== 'function') continue;
      win.history[method] = (...args) => {
        const result = original.apply(win.history, args);
        pathChanged();
        return result;
      };
    }
    win.addEventListener('popstate', () => this.capture('$pageview', {}));
    win.addEventListener('pagehide', () => {
      this.capture('$pageleave', {});
      this.flush();
    });
    if (!doc) return;
    for (const type of ['click', 'submit', 'change']) doc.addEventListener(type, (event) => this.onControlEvent(event), true);
  }

  onControlEvent(event) {
    const control = event.target?.closest?.(CONTROLS);
    if (!control || control.closest('.ph-no-capture, [data-no-analytics]')) return;
    this.capture('interaction performed', { operation: event.type, control: control.tagName.toLowerCase() });
    if (event.type !== 'click') return;
    const link = event.target.closest('a[href]');
    if (!link) return;
    if (isDownloadLink(link)) this.capture('download clicked', {});
    if (this.supportLink && String(link.getAttribute('href')).startsWith(this.supportLink)) this.capture('support opened', {});
  }
}
