// A test page: records what the bridge offered when the page's own module started, and every
// event, storage event and visibility change the page saw afterwards.
const shell = window.__OVRIM_SHELL__;
window.__atModuleStart = {
  frame: window.__OVRIM_FRAME__,
  bridge: typeof shell,
  label: shell ? shell.label() : null,
  inHost: shell ? shell.inHost() : null,
  url: location.href,
};
window.__events = [];
window.__storage = [];
window.__visibility = [];
window.__violations = [];
for (const name of ['vpn-state', 'ping']) {
  shell.listen(name, (payload) => window.__events.push({ name, payload }));
}
window.addEventListener('storage', (e) => window.__storage.push({ key: e.key, value: e.newValue }));
document.addEventListener('visibilitychange', () => window.__visibility.push(document.visibilityState));
document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
document.getElementById('app').textContent = shell.label();
