// What the welcome page shows for a state: the main page's hero as the default, refined per phase
// into a title, subtitle, picture, detail area and the primary and secondary buttons. Texts are
// named, not resolved, so the rules can be tested without a document.
import { CONNECTION_FAILURES } from './errors.js';
import { heroFor } from './hero.js';

const o = (key, values) => ({ onboarding: key, ...(values ? { values } : {}) });
const button = (style, text, action, icon) => ({ kind: 'button', style, text, action, ...(icon ? { icon } : {}) });

// Failure codes with a title of their own; the network ones also get the folded checks.
const FAILURE_TITLES = {
  windowsRegistryCorrupt: 'windowsRegistryCorrupt',
  installationCorrupt: 'installationCorrupt',
  conflictingNetwork: 'networkConflict',
  networkUnavailable: 'networkUnavailable',
  dnsUnavailable: 'dnsUnavailable',
  routingFailed: 'routingFailed',
};
const NETWORK_FAILURES = ['conflictingNetwork', 'networkUnavailable', 'dnsUnavailable', 'routingFailed'];
const TRANSITIONAL = ['loading', 'connecting', 'disconnecting', 'updating', 'restarting'];

function setupModel(state, base, yes) {
  const unreachable = state.setupState === 'unreachable';
  const reboot = state.setupState === 'rebootRequired';
  const update = state.phase === 'update' || state.updateRequired === true;
  const title = unreachable ? 'serviceUnreachable' : update ? 'serviceUpdate' : o('permission');
  if (reboot) {
    return { ...base, title, subtitle: 'reboot', detail: ['alert'], primary: null, secondary: button('secondary', 'checkAgain', 'admit', 'refresh') };
  }
  const subtitle = unreachable ? o('repairLead') : update ? o('updateLead') : o('windowsPermission', { yes });
  const detail = [state.error === 'cancelled' ? { kind: 'status', text: o('cancelled') } : 'alert'];
  if (!unreachable) detail.push({ kind: 'guide', texts: [o('windowsGuide'), o('windowsNoPrompt')] });
  const primaryText = unreachable ? 'restartService' : update ? 'updateButton' : o('continue');
  return {
    ...base, title, subtitle, detail,
    primary: button('primary', primaryText, 'onboarding-setup', unreachable ? 'refresh' : undefined),
    secondary: button('text', o('later'), 'onboarding-later'),
  };
}

function failureModel(state, base) {
  const titleKey = FAILURE_TITLES[state.error];
  const model = { ...base, subtitle: { error: state.error }, detail: [], primary: button('primary', { inline: 'tryAgain' }, 'connect', 'refresh'), secondary: null };
  if (titleKey) model.title = o(titleKey);
  if (NETWORK_FAILURES.includes(state.error)) model.detail = ['checks'];
  return model;
}

// `yes` is the Windows prompt's "Yes" in the snapshot's system language (or the page's).
export function welcomeModel(state, busy, yes) {
  const hero = heroFor(state, busy);
  if (hero.rule === 'repair' || hero.rule === 'remoteUpdate') return { mode: 'hero', hero };
  if (state.phase === 'connected') return { mode: 'complete' };
  const base = { mode: 'welcome', rule: hero.rule, title: hero.title, subtitle: hero.subtitle, picture: hero.picture, moving: Boolean(hero.moving) };
  const access = state.access;
  switch (state.phase) {
    case 'signedOut':
      return { ...base, title: o('start'), subtitle: o('startLead'), picture: 'walking', large: true, detail: ['alert'], primary: button('primary', o('signIn'), 'signIn'), secondary: null };
    case 'signingIn':
      return {
        ...base, title: o('browser'), subtitle: o('browserLead'), detail: ['alert', { kind: 'status', text: o('browserWaiting') }],
        primary: button('primary', o('reopenBrowser'), 'reopenSignIn'), secondary: button('secondary', 'cancel', 'cancelSignIn'),
      };
    case 'access':
      if (access === 'suspended' || access === 'paused') break;
      return {
        ...base,
        title: access === 'expired' ? 'accessEnded' : o('access'),
        subtitle: access === 'expired' && Number.isFinite(state.grantExpiresAt) ? 'endedOn' : o('accessLead'),
        picture: 'app-icon',
        detail: ['account', 'promo', 'fieldError'],
        primary: button('primary', access === 'expired' ? 'renewAccess' : 'subscription', 'openBilling'),
        secondary: button('secondary', o('checkAccess'), 'onboarding-check-access', 'refresh'),
      };
    case 'setup':
    case 'update':
      return setupModel(state, base, yes);
    default:
      break;
  }
  if (TRANSITIONAL.includes(state.phase)) {
    const secondary = state.phase === 'connecting' ? button('secondary', 'cancel', 'disconnect', 'cross') : null;
    return { ...base, detail: ['alert'], primary: null, secondary };
  }
  if (state.phase === 'disconnected' && CONNECTION_FAILURES.has(state.error)) return failureModel(state, base);
  return { ...base, detail: hero.rule === 'busy' ? [] : ['alert'], body: hero.body, primary: null, secondary: null };
}

// The support link is contextual beside errors and in the setup, access and sign-in views.
export const contextualSupport = (state) =>
  Boolean(state.error) || ['setup', 'update', 'access', 'signingIn'].includes(state.phase);
