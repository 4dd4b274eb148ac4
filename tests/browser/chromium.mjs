// Debian's chromium under playwright-core, for the page test and the page
// bench. The browser comes from KORVANE_CHROMIUM or PATH, never a download.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

// Background services that would reach the network on their own.
export const CHROMIUM_ARGS = ['--disable-background-networking', '--disable-component-update', '--disable-sync',
                              '--no-first-run', '--disable-quic'];

export function findChromium() {
  if (process.env.KORVANE_CHROMIUM) return process.env.KORVANE_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch { /* not here */ }
    }
  }
  throw new Error('no chromium on PATH; set KORVANE_CHROMIUM or run scripts/install-deps.sh');
}

export async function launchChromium() {
  const { chromium } = require('playwright-core');
  return chromium.launch({ executablePath: findChromium(), args: CHROMIUM_ARGS });
}
