// The page module: picks the view by the window's label and starts the page.
import './style.css';
import { Page } from './core.js';
import { mainView } from './main-view.js';
import { settingsView } from './settings-view.js';
import { MASCOTS } from './pictures.js';
import { welcomeView } from './welcome-view.js';

const VIEWS = { main: mainView, settings: settingsView, welcome: welcomeView };

const bridge = window.__OVRIM_SHELL__;
const page = new Page({ bridge, window, view: VIEWS.main });
page.view = VIEWS[page.surface];
page.start();

// Decode the mascots once the browser is idle so the first state change does not flash.
const preload = () => {
  for (const src of Object.values(MASCOTS)) {
    const img = new Image();
    img.src = src;
    img.decode().catch(() => undefined);
  }
};
if (page.surface !== 'settings') {
  if ('requestIdleCallback' in window) window.requestIdleCallback(preload);
  else setTimeout(preload, 200);
}
