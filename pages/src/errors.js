// The message of an error code: Windows texts, then the catalogue, then the aliases, then
// "unknown_error". Russian when the language begins with "ru".
import { ERROR_ALIASES, ERROR_CATALOGUE, WINDOWS_ERROR_TEXTS } from './error-tables.js';

const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

export function errorText(code, language, platform) {
  const lang = typeof language === 'string' && language.startsWith('ru') ? 'ru' : 'en';
  const key = String(code);
  if (platform === 'windows' && own(WINDOWS_ERROR_TEXTS, key)) return WINDOWS_ERROR_TEXTS[key][lang];
  if (own(ERROR_CATALOGUE, key)) return ERROR_CATALOGUE[key][lang];
  if (own(ERROR_ALIASES, key)) return ERROR_CATALOGUE[ERROR_ALIASES[key]][lang];
  return ERROR_CATALOGUE.unknown_error[lang];
}

// Codes the main page shows in its hero (and the welcome page as its failure view), not as an alert.
export const CONNECTION_FAILURES = new Set([
  'conflictingNetwork', 'networkUnavailable', 'dnsUnavailable', 'routingFailed', 'windowsRegistryCorrupt',
  'installationCorrupt', 'systemProxyActive', 'serviceUnavailable', 'vlessUnavailable', 'unavailable',
  'node_unavailable', 'api_unreachable', 'capacity', 'connectionTimedOut', 'operationTimedOut',
  'tunnelStartFailed', 'tunnelTimedOut', 'tunnelStopping', 'adapterUnavailable', 'protectionUnavailable',
  'cleanupFailed', 'unsupportedBackend', 'enginePanic', 'engineError', 'addressInUse', 'socketAlreadyConnected',
  'packetTooLarge', 'socketRebindFailed', 'socketAddressUnavailable', 'invalidConfiguration', 'untrustedPeer',
]);
