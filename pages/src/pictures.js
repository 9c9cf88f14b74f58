// The mascot pictures and the application icon, as hashed asset URLs.
import walking from './img/walking.svg';
import happyHead from './img/happy-head.svg';
import sleepingHead from './img/sleeping-head.svg';
import connected from './img/connected.svg';
import connecting from './img/connecting.svg';
import smartRouting from './img/smart-routing.svg';
import offline from './img/offline.svg';
import appIcon from './img/app-icon.svg';

export const MASCOTS = {
  walking, 'happy-head': happyHead, 'sleeping-head': sleepingHead, connected, connecting, 'smart-routing': smartRouting, offline,
};

export default { ...MASCOTS, 'app-icon': appIcon };
