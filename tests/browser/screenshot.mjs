// node tests/browser/screenshot.mjs PAGE.html OUT.png - a full-page picture
// of a report page as it opens (the README's docs/report-page.png is the
// demo's page, build/demo-report.html, taken this way).
import { pathToFileURL } from 'node:url';
import path from 'node:path';

import { launchChromium } from './chromium.mjs';

const [html, png] = process.argv.slice(2);
if (!html || !png) {
  console.error('usage: node tests/browser/screenshot.mjs PAGE.html OUT.png');
  process.exit(2);
}
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(pathToFileURL(path.resolve(html)).href);
  await page.waitForSelector('body[data-ready="true"]');
  await page.screenshot({ path: png, fullPage: true });
} finally {
  await browser.close();
}
