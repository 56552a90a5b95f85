// Starts Debian's Chromium through playwright-core; never a downloaded browser.
import { chromium } from 'playwright-core';

export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

const flags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Playwright gives every launch a fresh --user-data-dir of its own and
// removes it on close; each newContext() has its own cookies and cache.
export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: flags });
}
