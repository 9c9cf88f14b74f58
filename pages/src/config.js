// Build-time settings of the pages (esbuild defines them; the defaults serve the unit tests).
/* global __OVRIM_WEBSITE__ */
export const PRODUCT_WEBSITE = typeof __OVRIM_WEBSITE__ === 'string' ? __OVRIM_WEBSITE__ : 'https://ovrimvpn.com';
