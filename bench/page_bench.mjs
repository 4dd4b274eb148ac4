// The report page on a capture of 200 reports x 5,000 call sites: the
// page's size, the time until it is interactive in headless chromium (goal
// under 2 s) and the time of one sort of 5,000 rows (goal under 100 ms).
//   node bench/page_bench.mjs BUILD_DIR
// The page comes from BUILD_DIR/bench-capture.txt through
// `korvane-monitor --html --from` when that capture is there; else from a
// capture JSON of the same shape made here, through korvane-render-page.
// Runs under the project's Wine (WINEPREFIX as the Makefile sets it).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { launchChromium } from '../tests/browser/chromium.mjs';

const REPORTS = 200, SITES = 5000, RUNS = 5;
const build = path.resolve(process.argv[2] || 'build');
const bin = path.join(build, 'bin');
const pagePath = path.join(build, 'bench-page.html');

function wine(args) {
  execFileSync('wine', args, { cwd: bin, stdio: ['ignore', 'ignore', 'inherit'], maxBuffer: 1 << 20 });
}

// The same shape as the parsed capture: every report with all its sites
// and a pool report of 40 chunks.
function writeSyntheticJson(file) {
  const out = fs.openSync(file, 'w');
  fs.writeSync(out, '{"format":"korvane-capture","version":1,"source":"synthetic page bench","skippedRows":0,"log":[],"snapshots":[\n');
  for (let r = 0; r < REPORTS; ++r) {
    const sites = [];
    let before = 0;
    for (let i = 0; i < SITES; ++i) {
      const total = (SITES - i) * 16 + r;
      sites.push(`{"file":"Z:\\\\work\\\\game\\\\src\\\\module${i % 97}\\\\file${i}.cpp","line":${(i * 7) % 900 + 1},` +
                 `"maxBlock":${(i % 64 + 1) * 8},"blocks":${i % 13 + 1},"total":${total},"totalBefore":${before}}`);
      before += total;
    }
    const chunks = Array.from({ length: 40 }, (_, c) =>
      `{"chunk":${c},"size":${8 << (c % 12)},"allocated":65536,"free":1000,"utilisation":98.4741,"fragmentation":0.0976562}`);
    fs.writeSync(out, (r ? ',\n' : '') + `{"index":${r},"kind":"allocation","label":"synthetic report ${r}","timeMs":${r * 100},` +
      `"pid":1,"complete":true,"skippedRows":0,"form":"tab","sites":[${sites.join(',')}],"allocated":${before},` +
      `"pow2":${before * 2},"sizeClass":${before + 5},"pool":{"chunks":[${chunks.join(',')}],"totalAllocated":${2621440 + r * 65536},` +
      '"totalFree":40000,"totalUtilisation":98.4741,"totalFragmentation":0.001,"usedPageBytes":2600000}}');
  }
  fs.writeSync(out, '\n]}\n');
  fs.closeSync(out);
}

function makePage() {
  const capture = path.join(build, 'bench-capture.txt');
  fs.rmSync(pagePath, { force: true });
  if (fs.existsSync(capture)) {
    wine(['./korvane-monitor.exe', '--html', pagePath, '--from', capture]);
    return `korvane-monitor --html --from ${path.relative(process.cwd(), capture)}`;
  }
  const json = path.join(build, 'bench-page.json');
  writeSyntheticJson(json);
  wine(['./korvane-render-page.exe', json, 'Korvane page bench', pagePath]);
  return `korvane-render-page on a synthetic capture JSON (${REPORTS} x ${SITES})`;
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

// From the start of navigation until the first frame after the page has
// drawn its timeline, table and pool map has been painted.
async function timeToInteractive(browser) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const start = Date.now();
  await page.goto(pathToFileURL(pagePath).href, { timeout: 60000 });
  await page.waitForSelector('body[data-ready="true"]', { timeout: 60000 });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  const ms = Date.now() - start;
  const facts = await page.evaluate(() => ({
    sites: document.querySelector('#site-count').textContent,
    snapshots: document.querySelectorAll('#snapshots > li').length,
  }));
  return { page, ms, facts };
}

// One header click: the sort of all the snapshot's rows and the table
// redrawn, until the frame that shows it has been laid out and painted.
async function sortTimes(page) {
  return page.evaluate(async (runs) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const times = [];
    for (let i = 0; i < runs; ++i) {
      const th = document.querySelector(`#call-sites th[data-key="${i % 2 ? 'file' : 'total'}"]`);
      await frame();
      const start = performance.now();
      th.click();
      await frame();
      times.push(performance.now() - start);
    }
    return times;
  }, RUNS * 2);
}

const source = makePage();
const size = fs.statSync(pagePath).size;
const browser = await launchChromium();
try {
  const interactive = [], sorts = [];
  let facts = null;
  for (let run = 0; run < RUNS; ++run) {
    const result = await timeToInteractive(browser);
    interactive.push(result.ms);
    facts = result.facts;
    if (run === 0) sorts.push(...(await sortTimes(result.page)));
    await result.page.close();
  }
  console.log(`report page bench: ${source}`);
  console.log(`  page: ${(size / 1e6).toFixed(1)} MB, ${facts.snapshots} snapshots, last one shows ${facts.sites}`);
  console.log(`  interactive in headless chromium: median ${median(interactive)} ms of ${RUNS} loads ` +
              `(${interactive.join(', ')}); goal < 2000 ms`);
  console.log(`  one sort of ${SITES.toLocaleString('en-US')} rows: median ${median(sorts).toFixed(1)} ms of ${sorts.length} ` +
              `(max ${Math.max(...sorts).toFixed(1)}); goal < 100 ms`);
} finally {
  await browser.close();
}
