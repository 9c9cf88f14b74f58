import { test } from 'node:test';
import assert from 'node:assert/strict';
import { heroFor } from '../src/hero.js';

const actions = (hero) => hero.body.filter((b) => b.kind === 'button').map((b) => (b.protection ? 'protection' : b.action));

test('the first rule that applies decides the hero', () => {
  const cases = [
    [{ phase: 'connected', updateProgress: { error: 'updateRepairRequired' }, remoteUpdateRequired: true }, false, 'repair'],
    [{ phase: 'updating', remoteUpdateRequired: true }, false, 'updating'],
    [{ phase: 'restarting' }, false, 'updating'],
    [{ phase: 'disconnected', remoteUpdateRequired: true, error: 'busy' }, false, 'remoteUpdate'],
    [{ phase: 'disconnected', error: 'busy' }, false, 'busy'],
    [{ phase: 'disconnected' }, true, 'busy'],
    [{ phase: 'connected' }, true, 'connected'],
    [{ phase: 'loading' }, false, 'loading'],
    [{ phase: 'signedOut' }, false, 'signedOut'],
    [{ phase: 'signingIn' }, false, 'signingIn'],
    [{ phase: 'access', access: 'suspended' }, false, 'accessSuspended'],
    [{ phase: 'access', access: 'paused' }, false, 'accessPaused'],
    [{ phase: 'access', access: 'expired' }, false, 'access'],
    [{ phase: 'setup', setupState: 'unreachable' }, false, 'unreachable'],
    [{ phase: 'update', setupState: 'unreachable' }, false, 'update'],
    [{ phase: 'setup' }, false, 'setup'],
    [{ phase: 'connecting' }, false, 'connecting'],
    [{ phase: 'disconnecting' }, false, 'disconnecting'],
    [{ phase: 'disconnected', error: 'routingFailed' }, false, 'failure'],
    [{ phase: 'disconnected', error: 'adapterUnavailable' }, false, 'failure'],
    [{ phase: 'disconnected', error: 'promo_invalid' }, false, 'disconnected'],
    [{ phase: 'connecting', error: 'routingFailed' }, false, 'connecting'],
    [{ phase: 'uninstalled' }, false, 'disconnected'],
  ];
  for (const [state, busy, rule] of cases) assert.equal(heroFor(state, busy).rule, rule, JSON.stringify(state));
});

test('the protection button follows protectionActive, never doubled on the connected hero', () => {
  assert.deepEqual(actions(heroFor({ phase: 'connected', protectionActive: true }, false)), ['disconnect']);
  const blocked = heroFor({ phase: 'disconnected', protectionActive: true }, false);
  assert.deepEqual(actions(blocked), ['connect', 'protection']);
  assert.equal(blocked.tone, 'error');
  assert.equal(blocked.subtitle, 'killSwitchBlocking');
  assert.deepEqual(actions(heroFor({ phase: 'disconnected' }, false)), ['connect']);
  assert.deepEqual(actions(heroFor({ phase: 'signedOut', protectionActive: true }, false)), ['signIn', 'protection']);
  assert.deepEqual(actions(heroFor({ phase: 'connecting', protectionActive: true }, false)), ['disconnect']);
  assert.equal(heroFor({ phase: 'connecting', protectionActive: true }, false).subtitle, 'killSwitchBlocking');
});

test('subtitles and bodies that depend on the state', () => {
  assert.equal(heroFor({ phase: 'updating', updateProgress: { phase: 'verifying' } }, false).subtitle, 'updateVerifying');
  const downloading = heroFor({ phase: 'updating', updateProgress: { phase: 'downloading', percent: 1 } }, false);
  assert.equal(downloading.body[0].percent, 4);
  assert.equal(heroFor({ phase: 'updating', updateProgress: { phase: 'downloading', percent: 250 } }, false).body[0].percent, 100);
  assert.equal(heroFor({ phase: 'restarting' }, false).subtitle, 'updateInstalling');
  assert.equal(heroFor({ phase: 'connected', activeTransport: 'vless' }, false).subtitle, 'backupChannel');
  assert.equal(heroFor({ phase: 'connected' }, false).subtitle, null);
  assert.equal(heroFor({ phase: 'connecting', connectingStage: 'fallback' }, false).subtitle, 'connectingFallback');
  assert.deepEqual(heroFor({ phase: 'connecting' }, false).subtitle, { inline: 'connectingHint' });
  assert.equal(heroFor({ phase: 'access', access: 'expired', grantExpiresAt: 1 }, false).subtitle, 'endedOn');
  assert.equal(heroFor({ phase: 'access', access: 'expired' }, false).subtitle, 'stepAccessHint');
  assert.equal(heroFor({ phase: 'access' }, false).title, 'stepAccess');
  const hints = (s) => heroFor({ phase: 'setup', setupState: s }, false).body.find((b) => b.kind === 'hint').text;
  assert.equal(hints('approvalRequired'), 'approval');
  assert.equal(hints('rebootRequired'), 'reboot');
  assert.equal(hints('ready'), 'setupPermission');
  assert.deepEqual(actions(heroFor({ phase: 'disconnected' }, true)), ['disconnect']);
  assert.deepEqual(actions(heroFor({ phase: 'disconnected', error: 'busy' }, false)), ['connect']);
  assert.equal(heroFor({ phase: 'disconnected', error: 'routingFailed' }, false).footer, 'failure');
  assert.equal(heroFor({ phase: 'setup', setupState: 'unreachable' }, false).footer, 'support');
});
