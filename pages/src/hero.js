// The main popover's hero: the first rule that applies to the state decides its tone, picture, title,
// subtitle and body. Texts are named by key so the rule order can be tested without a document.
import { CONNECTION_FAILURES } from './errors.js';

export const PROTECTION = { kind: 'button', style: 'secondary', text: 'disconnect', action: 'disconnect', icon: 'power', protection: true };

const withProtection = (state, body) => (state.protectionActive ? [...body, PROTECTION] : body);
const button = (style, text, action, icon) => ({ kind: 'button', style, text, action, ...(icon ? { icon } : {}) });
const message = (code) => ({ error: code });
const inline = (key) => ({ inline: key });

export const isConnectionFailure = (state) => typeof state.error === 'string' && CONNECTION_FAILURES.has(state.error);

function byPhase(state) {
  switch (state.phase) {
    case 'loading':
      return { rule: 'loading', tone: 'neutral', picture: 'sleeping-head', title: 'appName', subtitle: 'loading', body: withProtection(state, []) };
    case 'signedOut':
      return { rule: 'signedOut', tone: 'neutral', picture: 'walking', title: 'signedOut', subtitle: 'signedOutHint', body: withProtection(state, [button('primary', 'signIn', 'signIn')]) };
    case 'signingIn':
      return { rule: 'signingIn', tone: 'transitional', picture: 'connecting', moving: true, title: 'signingIn', subtitle: 'signingInHint', body: withProtection(state, [button('secondary', 'cancel', 'cancelSignIn')]) };
    case 'access': {
      if (state.access === 'suspended' || state.access === 'paused') {
        const suspended = state.access === 'suspended';
        return {
          rule: suspended ? 'accessSuspended' : 'accessPaused', tone: 'error', picture: 'offline',
          title: suspended ? 'accessPaused' : 'registrationsPaused', subtitle: suspended ? 'suspendedHint' : 'registrationsPausedHint',
          body: withProtection(state, [button('secondary', 'checkAgain', 'admit', 'refresh')]),
        };
      }
      const expired = state.access === 'expired';
      return {
        rule: 'access', tone: 'neutral', picture: 'app-icon', title: expired ? 'accessEnded' : 'stepAccess',
        subtitle: expired && state.grantExpiresAt ? 'endedOn' : 'stepAccessHint',
        body: [
          { kind: 'promo' },
          ...withProtection(state, []),
          button('text', expired ? 'renew' : 'subscription', 'openBilling'),
          button('text', 'checkAgain', 'admit'),
        ],
      };
    }
    case 'setup':
    case 'update': {
      if (state.phase === 'setup' && state.setupState === 'unreachable') {
        return {
          rule: 'unreachable', tone: 'error', picture: 'offline', title: 'serviceUnreachable', subtitle: 'serviceUnreachableHint',
          body: [...withProtection(state, [button('primary', 'restartService', 'setup', 'refresh')]), { kind: 'hint', text: 'restartServiceHint' }],
        };
      }
      const setup = state.phase === 'setup';
      const hint = state.setupState === 'approvalRequired' ? 'approval' : state.setupState === 'rebootRequired' ? 'reboot' : 'setupPermission';
      return {
        rule: setup ? 'setup' : 'update', tone: 'neutral', picture: 'smart-routing', title: setup ? 'setupNeeded' : 'serviceUpdate',
        subtitle: setup ? 'setupNeededHint' : 'serviceUpdateHint',
        body: [...withProtection(state, [button('primary', setup ? 'setupButton' : 'updateButton', 'setup')]), { kind: 'hint', text: hint }],
      };
    }
    case 'connected':
      return {
        rule: 'connected', tone: 'on', picture: 'connected', title: 'connected', subtitle: state.activeTransport === 'vless' ? 'backupChannel' : null,
        body: [button('secondary', 'disconnect', 'disconnect', 'power')],
      };
    case 'connecting':
      return {
        rule: 'connecting', tone: 'transitional', picture: 'connecting', moving: true, title: 'connecting',
        subtitle: state.protectionActive ? 'killSwitchBlocking' : state.connectingStage === 'fallback' ? 'connectingFallback' : inline('connectingHint'),
        body: [button('secondary', 'cancel', 'disconnect', 'cross')],
      };
    case 'disconnecting':
      return {
        rule: 'disconnecting', tone: 'transitional', picture: 'sleeping-head', title: 'disconnecting', subtitle: 'normalNetwork',
        body: [{ ...button('secondary', 'disconnecting', 'none'), disabled: true }],
      };
    default:
      break;
  }
  if (isConnectionFailure(state)) {
    return {
      rule: 'failure', tone: 'error', picture: 'offline', title: inline('failureTitle'), subtitle: message(state.error),
      body: withProtection(state, [{ kind: 'conflicts' }, button('primary', inline('tryAgain'), 'connect', 'refresh')]),
      footer: 'failure',
    };
  }
  const blocked = state.protectionActive === true;
  return {
    rule: 'disconnected', tone: blocked ? 'error' : 'neutral', picture: blocked ? 'offline' : 'sleeping-head', title: 'disconnected',
    subtitle: blocked ? 'killSwitchBlocking' : { key: 'normalNetwork', suffix: '.' },
    body: withProtection(state, [button('primary', 'connect', 'connect', 'power')]),
  };
}

export function heroFor(state, busy) {
  if (state.updateProgress?.error === 'updateRepairRequired') {
    return {
      rule: 'repair', tone: 'error', picture: 'offline', title: inline('repairTitle'), subtitle: message('updateRepairRequired'),
      body: withProtection(state, [button('primary', inline('getInstaller'), 'update')]),
    };
  }
  if (state.phase === 'updating' || state.phase === 'restarting') {
    const phase = state.updateProgress?.phase;
    const subtitle = phase === 'downloading' ? 'updateDownloading' : phase === 'verifying' ? 'updateVerifying' : 'updateInstalling';
    const percent = Math.max(4, Math.min(100, Number(state.updateProgress?.percent) || 0));
    return {
      rule: 'updating', tone: 'transitional', picture: 'connecting', moving: true, title: 'updating', subtitle,
      body: [...(phase === 'downloading' ? [{ kind: 'progress', percent }] : []), { kind: 'hint', text: 'updateFlow' }],
    };
  }
  if (state.remoteUpdateRequired) {
    return {
      rule: 'remoteUpdate', tone: 'error', picture: 'offline', title: 'updateRequired', subtitle: 'updateRequiredHint',
      body: withProtection(state, [button('primary', 'updateNow', 'update')]), footer: 'support',
    };
  }
  if (state.phase === 'disconnected' && (state.error === 'busy' || (!state.error && busy))) {
    return {
      rule: 'busy', tone: 'transitional', picture: 'connecting', moving: true, title: inline('busyTitle'), subtitle: message('busy'),
      body: withProtection(state, [busy ? button('secondary', 'cancel', 'disconnect', 'cross') : button('primary', 'connect', 'connect')]),
    };
  }
  const hero = byPhase(state);
  if (hero.rule === 'unreachable') hero.footer = 'support';
  return hero;
}

// The errors the hero shows itself: connection failures, "busy" while disconnected and the repair view.
export function heroShowsError(state, hero) {
  return hero.rule === 'failure' || hero.rule === 'busy' || hero.rule === 'repair';
}
