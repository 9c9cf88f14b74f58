// Build-time settings of the pages (esbuild defines them; the defaults serve the unit tests).
/* global __OVRIM_WEBSITE__, __OVRIM_BACKEND_ORIGIN__, __OVRIM_ANALYTICS_ORIGIN__, __OVRIM_SUPPORT_CHAT__ */
export const PRODUCT_WEBSITE = typeof __OVRIM_WEBSITE__ === 'string' ? __OVRIM_WEBSITE__ : 'https://ovrimvpn.com';
// The backend's origin (the analytics configuration comes from it) and the product-analytics
// service's origin: the only origins the page itself talks to.
export const BACKEND_ORIGIN = typeof __OVRIM_BACKEND_ORIGIN__ === 'string' ? __OVRIM_BACKEND_ORIGIN__ : 'https://api.ovrimvpn.com';
export const ANALYTICS_ORIGIN =
  typeof __OVRIM_ANALYTICS_ORIGIN__ === 'string' ? __OVRIM_ANALYTICS_ORIGIN__ : 'https://insights.ovrimvpn.com';
// The support chat link; a click on a link to it counts as support opened.
export const SUPPORT_CHAT_LINK = typeof __OVRIM_SUPPORT_CHAT__ === 'string' ? __OVRIM_SUPPORT_CHAT__ : 'https://t.me/ovrimvpn_support_bot';
