// The report page in Debian's chromium. First on a page made from a real
// run: korvane-page-debuggee (Korvane.dll, one call site in a file whose
// name holds markup, labels and log lines with </script>) under the real
// korvane-monitor with --out and --html; the page must show exactly the
// reports of the capture text, sort them, map the pool, and run nothing
// from the data. Then on hand-made JSON through korvane-render-page, for the
// cases a short run does not reach (pool-less snapshots, shared file and
// line, negative figures, more rows than the table shows at once).
//   KORVANE_BIN             the build's bin folder (programs and Korvane.dll)
//   KORVANE_PAGE_ARTIFACTS  where the pages, the capture and the screenshot go
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { launchChromium } from './chromium.mjs';
import { readCapture, readLeakGroups } from './capture_text.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.env.KORVANE_BIN;
const artifacts = process.env.KORVANE_PAGE_ARTIFACTS || fs.mkdtempSync('/tmp/korvane-page-');
if (!bin) throw new Error('KORVANE_BIN must name the build\'s bin folder');
fs.mkdirSync(artifacts, { recursive: true });

// The markup call site's file as the report names it (see fixtures/markup_site.cpp).
const MARKUP_FILE = 'Z:\\tmp\\korvane-page\\<img src=x onerror=alert(1)>&amp;"\'<\\script><b>bold.cpp';
const COLUMNS = ['file', 'line', 'maxBlock', 'blocks', 'total', 'totalBefore'];

function wine(args) {
  return execFileSync('wine', args, { cwd: bin, stdio: ['ignore', 'pipe', 'pipe'], timeout: 120000 });
}

function renderJson(jsonFile, title, htmlFile) {
  wine(['./korvane-render-page.exe', jsonFile, title, htmlFile]);
}

// What the page shows and does, gathered for the checks.
async function openPage(browser, htmlFile) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const seen = { dialogs: [], requests: [], errors: [] };
  page.on('dialog', (dialog) => { seen.dialogs.push(dialog.message()); dialog.dismiss(); });
  page.on('request', (request) => seen.requests.push(request.url()));
  page.on('pageerror', (error) => seen.errors.push(error.message));
  page.on('console', (message) => { if (message.type() === 'error') seen.errors.push(message.text()); });
  await page.goto(pathToFileURL(htmlFile).href);
  await page.waitForSelector('body[data-ready="true"]');
  return { page, seen };
}

// The table as [file, line, max block, blocks, total, total before, growth],
// numbers without their digit grouping; growth null when the cell is empty.
async function tableRows(page) {
  const cells = await page.$$eval('#call-sites tbody tr', (rows) => rows.map((tr) => [...tr.cells].map((td) => td.textContent)));
  const number = (text) => (text === '' ? null : Number(text.replace(/,/g, '')));
  return cells.map(([file, ...figures]) => [file, ...figures.map(number)]);
}

const withoutGrowth = (rows) => rows.map((row) => row.slice(0, 6));

async function selectSnapshot(page, index) {
  await page.click(`#snapshots > li[data-index="${index}"]`);
  assert.equal(await page.getAttribute('body', 'data-selected'), String(index));
}

async function poolCells(page) {
  return page.$$eval('#pool-map [data-chunk]', (cells) => cells.map((cell) => ({
    chunk: cell.getAttribute('data-chunk'), utilisation: cell.getAttribute('data-utilisation'),
    label: cell.textContent, title: cell.getAttribute('title') })));
}

// Stable sort in the page's order: by code unit for text, ties in report order.
function sortedBy(rows, column, direction) {
  return rows.map((row, order) => ({ row, order })).sort((a, b) => {
    const x = a.row[column], y = b.row[column];
    if (x < y) return -direction;
    if (x > y) return direction;
    return a.order - b.order;
  }).map(({ row }) => row);
}

// A figure as the page groups its digits.
const en = (n) => n.toLocaleString('en-US');

// Checks each chunk cell against `chunks`; chunks read from a capture (with
// their allocated and free bytes) must have the capture's figures in full in
// the cell's tooltip.
async function checkPoolMap(page, chunks) {
  const cells = await poolCells(page);
  assert.equal(cells.length, 96);
  assert.deepEqual(cells.map((c) => c.chunk), [...Array(96).keys()].map(String));
  const byChunk = new Map(chunks.map((c) => [c.chunk, c]));
  for (const cell of cells) {
    const chunk = byChunk.get(Number(cell.chunk));
    if (chunk) {
      assert.equal(Number(cell.utilisation), chunk.utilisation, `chunk ${cell.chunk}'s utilisation`);
      assert.notEqual(cell.utilisation, '');
      assert.equal(cell.label, chunk.size.toLocaleString('en-US'), `chunk ${cell.chunk} labelled with its class size`);
      if (chunk.allocated === undefined) {
        assert.match(cell.title, new RegExp(`utilisation ${chunk.utilisation} %`));
      } else {
        assert.equal(cell.title, `chunk ${chunk.chunk}: block size ${en(chunk.size)}\n` +
                     `allocated ${en(chunk.allocated)} bytes, free ${en(chunk.free)} bytes\n` +
                     `utilisation ${chunk.utilisation} %, fragmentation ${chunk.fragmentation} %`,
                     `chunk ${cell.chunk}'s tooltip`);
      }
    } else {
      assert.equal(cell.utilisation, '', `unassigned chunk ${cell.chunk}`);
    }
  }
}

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });

describe('page from a real run under korvane-monitor --html', () => {
  const capturePath = path.join(artifacts, 'real-run-capture.txt');
  const htmlPath = path.join(artifacts, 'real-run-report.html');
  const jsonPath = path.join(artifacts, 'real-run-report.json');
  let reports, page, seen;

  before(async () => {
    for (const file of [capturePath, htmlPath, jsonPath]) fs.rmSync(file, { force: true });
    wine(['./korvane-monitor.exe', '--out', capturePath, '--html', htmlPath, '--json', jsonPath,
          './korvane-page-debuggee.exe']);
    reports = readCapture(fs.readFileSync(capturePath, 'latin1'));
    ({ page, seen } = await openPage(browser, htmlPath));
  });
  after(async () => { if (page) await page.close(); });

  test('the capture holds the fixture\'s reports: a pool report, then two allocation reports', () => {
    assert.deepEqual(reports.map((r) => r.kind), ['pool', 'allocation', 'allocation']);
    assert.ok(reports[2].sites.some(([file]) => file === MARKUP_FILE), 'the markup call site is in the last report');
  });

  test('the page\'s embedded data is the run\'s --json, value for value', async () => {
    const embedded = await page.$eval('#korvane-data', (node) => JSON.parse(node.textContent));
    const json = JSON.parse(fs.readFileSync(jsonPath, 'utf8'));
    assert.equal(json.snapshots.length, reports.length);
    assert.deepEqual(embedded, json);
  });

  test('each timeline hit zone\'s title gives its snapshot\'s figures from the capture', async () => {
    const titles = await page.$$eval('#timeline rect.hit', (zones) => zones.map((zone) => ({
      index: zone.getAttribute('data-index'), lines: zone.querySelector('title').textContent.split('\n') })));
    assert.deepEqual(titles.map((t) => t.index), reports.map((_, i) => String(i)));
    for (const [i, report] of reports.entries()) {
      const figures = [];
      if (report.kind === 'allocation') figures.push(`allocated ${en(report.allocated)} bytes`);
      figures.push(`pool committed ${en(report.committed)} bytes`);
      assert.match(titles[i].lines[0], new RegExp(`^#${i} `));
      assert.deepEqual(titles[i].lines.slice(2), figures, `snapshot ${i}'s title`);
    }
    assert.ok(reports.every((r) => r.committed !== r.free), 'committed and free bytes must differ for the check');
  });

  test('the timeline\'s points stand at the capture\'s live and committed bytes', async () => {
    const baseline = await page.$$eval('#timeline line.axis', (lines) => lines
      .filter((l) => l.getAttribute('y1') === l.getAttribute('y2')).map((l) => Number(l.getAttribute('y1'))));
    assert.equal(baseline.length, 1);
    const heights = (className) => page.$$eval(`#timeline circle.${className}`, (circles, base) => circles
      .map((c) => base - Number(c.getAttribute('cy'))), baseline[0]);
    // Each series has its own scale from 0 at the baseline: heights are in
    // the proportion of the figures.
    const proportional = (actual, figures, what) => {
      assert.equal(actual.length, figures.length, what);
      const top = Math.max(...figures), highest = Math.max(...actual);
      actual.forEach((h, i) => assert.ok(Math.abs(h / highest - figures[i] / top) < 1e-6,
                                         `${what} point ${i}: height ${h} of ${highest}, figure ${figures[i]} of ${top}`));
    };
    proportional(await heights('committed'), reports.map((r) => r.committed), 'committed');
    proportional(await heights('live'), reports.filter((r) => r.kind === 'allocation').map((r) => r.allocated), 'live');
  });

  test('one #snapshots element per report, and the last one selected at open', async () => {
    assert.equal(await page.locator('#snapshots > *').count(), reports.length);
    assert.equal(await page.getAttribute('body', 'data-selected'), String(reports.length - 1));
    assert.equal(await page.getAttribute(`#snapshots > li[data-index="${reports.length - 1}"]`, 'aria-current'), 'true');
  });

  test('the table\'s headers are the report\'s column names plus Growth', async () => {
    assert.deepEqual(await page.$$eval('#call-sites thead th', (ths) => ths.map((th) => th.textContent)),
                     ['FileName', 'FileLine', 'Max block', 'Blocks', 'Total', 'Totalbefore', 'Growth']);
  });

  test('each allocation snapshot\'s rows equal its report\'s rows, with growth since the one before', async () => {
    for (const [index, report] of reports.entries()) {
      await selectSnapshot(page, index);
      assert.deepEqual(withoutGrowth(await tableRows(page)), report.sites, `snapshot ${index}`);
    }
    // Worked out from page_debuggee.cpp's calls. First: the markup site's 3
    // blocks of 300 bytes, the plain site's 6 of 40. Then 5 of 2,000 from the
    // other site (new), 2 more of 300 (5 in all), and at the plain site 2 of
    // 40 released and 1 of 24 added (184 bytes, from 240).
    const growth = async (index) => { await selectSnapshot(page, index); return (await tableRows(page)).map((row) => [row[4], row[6]]); };
    assert.deepEqual(await growth(1), [[900, null], [240, null]], 'the first table has nothing to grow from');
    assert.deepEqual(await growth(2), [[10000, 10000], [1500, 600], [184, -56]]);
  });

  test('the what-if figures stand beside the table', async () => {
    const last = reports.length - 1;
    await selectSnapshot(page, last);
    const figure = async (id) => Number((await page.textContent(id)).replace(/[, a-z]/g, ''));
    assert.equal(await figure('#what-if-allocated'), reports[last].allocated);
    assert.equal(await figure('#what-if-pow2'), reports[last].pow2);
    assert.equal(await figure('#what-if-size-class'), reports[last].sizeClass);
  });

  test('a header click sorts by its column, a second click reverses it', async () => {
    const last = reports.length - 1;
    await selectSnapshot(page, last);
    const rows = reports[last].sites;
    for (const [column, key] of COLUMNS.entries()) {
      for (const [direction, sort] of [[1, 'ascending'], [-1, 'descending']]) {
        await page.click(`#call-sites th[data-key="${key}"]`);
        assert.equal(await page.getAttribute(`#call-sites th[data-key="${key}"]`, 'aria-sort'), sort);
        assert.deepEqual(withoutGrowth(await tableRows(page)), sortedBy(rows, column, direction), `${key} ${sort}`);
      }
    }
    assert.notDeepEqual(sortedBy(rows, 4, 1), rows, 'the check must see a reordering');
    await page.focus('#call-sites th[data-key="line"]');
    await page.keyboard.press('Enter');
    assert.deepEqual(withoutGrowth(await tableRows(page)), sortedBy(rows, 1, 1), 'Enter on a header sorts too');
  });

  test('the pool map has 96 chunk cells with the report\'s utilisation, empty for unassigned chunks', async () => {
    for (const [index, report] of reports.entries()) {
      await selectSnapshot(page, index);
      assert.ok(report.chunks.length > 0 && report.chunks.length < 96);
      await checkPoolMap(page, report.chunks);
    }
  });

  test('clicking a snapshot in the timeline selects it', async () => {
    await page.click('#timeline rect.hit[data-index="0"]');
    assert.equal(await page.getAttribute('body', 'data-selected'), '0');
    assert.equal(await page.locator('#call-sites tbody tr').count(), 0, 'a pool report has no call sites');
    await page.click(`#timeline rect.hit[data-index="${reports.length - 1}"]`);
    assert.equal(await page.getAttribute('body', 'data-selected'), String(reports.length - 1));
  });

  test('markup in file names, labels and log lines shows as text and runs nothing', async () => {
    await selectSnapshot(page, reports.length - 1);
    const files = await page.$$eval('#call-sites tbody tr td:first-child', (tds) => tds.map((td) => td.textContent));
    assert.ok(files.includes(MARKUP_FILE), 'the markup path is literal text in its cell');
    const labels = await page.$$eval('#snapshots > li .name', (names) => names.map((n) => n.textContent));
    assert.ok(labels.some((l) => l.includes('</script><script>window.__injected=\'label\'</script>')), labels.join('|'));
    assert.match(await page.textContent('#log-text'), /<\/script><script>window\.__injected='log'<\/script>/);
    assert.match(await page.textContent('#sites-heading'), /<\/script><script>/);
    const injected = await page.evaluate(() => ({
      flag: typeof window.__injected,
      scripts: document.scripts.length,
      foreign: document.querySelectorAll('img, b, i, iframe, object, embed').length,
      handlers: document.querySelectorAll('[onerror], [onload], [onclick]').length,
    }));
    assert.deepEqual(injected, { flag: 'undefined', scripts: 2, foreign: 0, handlers: 0 });
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.requests, [pathToFileURL(htmlPath).href], 'the page loads nothing but itself');
  });

  test('screenshot of the page', async () => {
    await selectSnapshot(page, reports.length - 1);
    await page.click('#call-sites th[data-key="total"]');
    await page.click('#call-sites th[data-key="total"]');
    const shot = path.join(artifacts, 'report-page.png');
    await page.screenshot({ path: shot, fullPage: true });
    assert.ok(fs.statSync(shot).size > 10000);
  });
});

describe('#leaks from a real run of the same program on the checked DLL', () => {
  // The program beside a copy of the checked Korvane.dll, which it then loads.
  const runDir = path.join(artifacts, 'checked-run');
  const capturePath = path.join(runDir, 'capture.txt');
  const htmlPath = path.join(runDir, 'leaks.html');
  const jsonPath = path.join(runDir, 'leaks.json');
  let groups, page, seen;

  before(async () => {
    fs.rmSync(runDir, { recursive: true, force: true });
    fs.mkdirSync(runDir, { recursive: true });
    fs.copyFileSync(path.join(bin, 'checked', 'Korvane.dll'), path.join(runDir, 'Korvane.dll'));
    fs.copyFileSync(path.join(bin, 'korvane-page-debuggee.exe'), path.join(runDir, 'korvane-page-debuggee.exe'));
    wine(['./korvane-monitor.exe', '--out', capturePath, '--html', htmlPath, '--json', jsonPath,
          path.join(runDir, 'korvane-page-debuggee.exe')]);
    groups = readLeakGroups(fs.readFileSync(capturePath, 'latin1'));
    ({ page, seen } = await openPage(browser, htmlPath));
  });
  after(async () => { if (page) await page.close(); });

  // [#, blocks, bytes, numbers, thread, first frame] per row, in table order.
  const leakRows = () => page.$$eval('#leaks tbody tr', (rows) => rows.map((tr) => {
    const cells = [...tr.cells].map((td) => td.textContent);
    return [Number(cells[0]), Number(cells[1].replace(/,/g, '')), Number(cells[2].replace(/,/g, '')), cells[3],
            Number(cells[4]), tr.querySelector('summary').textContent];
  }));
  const expectedRows = (list) => list.map((g) => [g.index, g.blocks, g.bytes, g.numbers, g.thread, g.frames[0]]);

  test('one row per group of the report, in its order, with its figures and first frame', async () => {
    assert.ok(groups.length > 3, 'the run leaks several stacks');
    assert.ok(groups.some((g) => g.frames.some((f) => f.startsWith(MARKUP_FILE + '('))), 'a stack passes the markup file');
    assert.equal(await page.locator('#leaks table').count(), 1);
    assert.deepEqual(await leakRows(), expectedRows(groups));
    const json = JSON.parse(fs.readFileSync(jsonPath, 'utf8'));
    assert.equal(json.leaks.length, 1);
    assert.match(await page.textContent('#leaks h3'),
                 new RegExp(`^Process \\d+: ${en(json.leaks[0].blocks)} blocks, ${en(json.leaks[0].bytes)} bytes in ${groups.length} call stacks$`));
  });

  test('Blocks and Bytes sort ascending, then descending; ties keep the report\'s order', async () => {
    for (const key of ['blocks', 'bytes']) {
      for (const [direction, sort] of [[1, 'ascending'], [-1, 'descending']]) {
        await page.click(`#leaks th[data-key="${key}"]`);
        assert.equal(await page.getAttribute(`#leaks th[data-key="${key}"]`, 'aria-sort'), sort);
        const expected = groups.map((g, order) => ({ g, order }))
          .sort((a, b) => (a.g[key] - b.g[key]) * direction || a.order - b.order).map(({ g }) => g);
        assert.deepEqual(await leakRows(), expectedRows(expected), `${key} ${sort}`);
      }
    }
    assert.ok(new Set(groups.map((g) => g.blocks)).size > 1 && new Set(groups.map((g) => g.bytes)).size > 1,
              'the figures differ, so the sorts reorder');
    await page.click('#leaks th[data-key="index"]');
    assert.deepEqual(await leakRows(), expectedRows(groups), 'back to the report\'s order');
  });

  test('a row\'s stack opens in place: every frame and the data line, markup as text', async () => {
    const markup = groups.findIndex((g) => g.frames.some((f) => f.startsWith(MARKUP_FILE + '(')));
    const row = page.locator('#leaks tbody tr').nth(markup);
    assert.equal(await row.locator('ol.frames').isVisible(), false, 'closed at first');
    await row.locator('summary').click();
    assert.equal(await row.locator('ol.frames').isVisible(), true);
    assert.deepEqual(await row.locator('ol.frames li').allTextContents(), groups[markup].frames);
    assert.equal(await row.locator('code.data').textContent(), groups[markup].data);
    const injected = await page.evaluate(() => ({
      foreign: document.querySelectorAll('img, b, i, iframe, object, embed').length,
      handlers: document.querySelectorAll('[onerror], [onload], [onclick]').length,
      scripts: document.scripts.length,
    }));
    assert.deepEqual(injected, { foreign: 0, handlers: 0, scripts: 2 });
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.requests, [pathToFileURL(htmlPath).href], 'the page loads nothing but itself');
  });

  test('the release DLL\'s page says it holds no leak report', async () => {
    const other = await openPage(browser, path.join(artifacts, 'real-run-report.html'));
    assert.match(await other.page.textContent('#leaks'), /No leak report in this capture/);
    assert.equal(await other.page.locator('#leaks table').count(), 0);
    await other.page.close();
  });
});

describe('#leaks for the lines a clean run does not give (--from a made capture)', () => {
  let page;

  before(async () => {
    const htmlPath = path.join(artifacts, 'leak-faults.html');
    wine(['./korvane-monitor.exe', '--html', htmlPath, '--from',
          path.join(here, '..', 'tools', 'fixtures', 'leaks-faults.txt')]);
    ({ page } = await openPage(browser, htmlPath));
  });
  after(async () => { if (page) await page.close(); });

  test('each process\'s report with its fault, run-time and cut-short notes', async () => {
    const reports = await page.$$eval('#leak-reports > .leak-report', (blocks) => blocks.map((b) => ({
      heading: b.querySelector('h3').textContent, note: (b.querySelector('.note') || {}).textContent || '',
      rows: b.querySelectorAll('tbody tr').length })));
    assert.deepEqual(reports.map((r) => [r.heading, r.rows]), [
      ['Process 7: no leaks', 0], ['Process 8: 4 blocks, 4,294,967,295 bytes in 3 call stacks', 2],
      ['Process 7: 1 blocks, 8 bytes in 1 call stack', 1]]);
    assert.equal(reports[0].note, 'Heap blocks not listed: their records were held by a thread that ended with the ' +
                 'process. 12 blocks unrecorded (memory for their records was refused). 3 blocks, 112 bytes held by ' +
                 'the run-time library, not listed.');
    assert.match(reports[1].note, /cut short.*3 lines did not parse/);
    assert.equal(reports[2].note, '');
    assert.equal(await page.textContent('#leaks table[data-report="1"] tbody tr:first-child summary'),
                 "(no call stack: the caller's frame record could not be read)");
  });
});

describe('#leaks whose frames have no source line (--from a made capture)', () => {
  let page;

  before(async () => {
    const htmlPath = path.join(artifacts, 'leak-modules.html');
    wine(['./korvane-monitor.exe', '--html', htmlPath, '--from',
          path.join(here, '..', 'tools', 'fixtures', 'leaks-modules.txt')]);
    ({ page } = await openPage(browser, htmlPath));
  });
  after(async () => { if (page) await page.close(); });

  test('each frame reads as the report printed it: module and offset, or the address', async () => {
    const row = page.locator('#leaks table.leak-groups tbody tr').first();
    assert.equal(await row.locator('summary').textContent(), 'stripped_module.dll+0x1512: StrippedKeep');
    await row.locator('summary').click();
    assert.deepEqual(await row.locator('ol.frames li').allTextContents(), [
      'stripped_module.dll+0x1512: StrippedKeep', 'stripped_module.dll+0x14C0: ?', '?+0x7FFE0010: ?',
      'Z:\\checkout\\tests\\checked\\stripped_client.cpp(25): main']);
    assert.equal(await row.locator('ol.frames li').first().getAttribute('title'), 'stripped_module.dll');
  });
});

describe('#leaks of an older DLL\'s capture (--from): repeated groups joined, figures past 2 GiB', () => {
  let page;

  before(async () => {
    const htmlPath = path.join(artifacts, 'leak-older.html');
    wine(['./korvane-monitor.exe', '--html', htmlPath, '--from',
          path.join(here, '..', 'tools', 'fixtures', 'leaks-older.txt')]);
    ({ page } = await openPage(browser, htmlPath));
  });
  after(async () => { if (page) await page.close(); });

  // The capture lists six groups that print as two, then 2,300,000,000
  // bytes written as -1994967296.
  test('one row per printed stack, and the unsigned figures', async () => {
    const reports = await page.$$eval('#leak-reports > .leak-report', (blocks) => blocks.map((b) => ({
      heading: b.querySelector('h3').textContent,
      rows: [...b.querySelectorAll('tbody tr')].map((tr) => [...tr.cells].slice(0, 4).map((td) => td.textContent)) })));
    assert.deepEqual(reports, [
      { heading: 'Process 2004: 6 blocks, 160 bytes in 2 call stacks',
        rows: [['1', '4', '128', '1 to 4'], ['2', '2', '32', '5 to 6']] },
      { heading: 'Process 2020: 2,300 blocks, 2,300,000,000 bytes in 1 call stack',
        rows: [['1', '2,300', '2,300,000,000', '1 to 2300']] }]);
  });
});

// A run that dies: its exit code is the exception's, so the monitor is run
// without the throwing helper; its report's lines are read from stderr.
function wineRun(args) {
  const run = spawnSync('wine', args, { cwd: bin, encoding: 'latin1', timeout: 120000 });
  return { status: run.status, stderr: run.stderr };
}

function crashReportLines(stderr) {
  const lines = stderr.split('\n');
  const start = lines.findIndex((line) => / died of exception /.test(line));
  assert.ok(start >= 0, stderr);
  return lines.slice(start).filter((line) => line !== '');
}

for (const [program, mode, hint] of [
  ['korvane-crash-client.exe', 'null', /^the address 0x00000004 is a null pointer plus 4/],
  ['korvane-crash-debuggee.exe', 'recurse', null]]) {
  describe(`#crash from a real run of ${program} ${mode} (and --from its capture)`, () => {
    const stem = path.join(artifacts, `crash-${mode}`);
    let lines, json, fromJson, page, clean;

    before(async () => {
      const run = wineRun(['./korvane-monitor.exe', '--out', `${stem}.txt`, '--html', `${stem}.html`,
                           '--json', `${stem}.json`, `./${program}`, mode]);
      assert.notEqual(run.status, 0);
      lines = crashReportLines(run.stderr);
      json = JSON.parse(fs.readFileSync(`${stem}.json`, 'utf8'));
      wine(['./korvane-monitor.exe', '--json', `${stem}-from.json`, '--html', `${stem}-from.html`,
            '--from', `${stem}.txt`]);
      fromJson = JSON.parse(fs.readFileSync(`${stem}-from.json`, 'utf8'));
      ({ page } = await openPage(browser, `${stem}-from.html`));
      wine(['./korvane-monitor.exe', '--html', `${stem}-clean.html`, '--from',
            path.join(here, '..', 'tools', 'fixtures', 'leaks-faults.txt')]);
      ({ page: clean } = await openPage(browser, `${stem}-clean.html`));
    });
    after(async () => { if (page) await page.close(); if (clean) await clean.close(); });

    test('the capture gives back the crash that the run wrote', () => {
      assert.equal(json.crashes.length, 1);
      assert.equal(json.crashes[0].head, lines[0]);
      const strip = (c) => ({ ...c, timeMs: null });
      assert.deepEqual(fromJson.crashes.map(strip), json.crashes.map(strip));
      if (hint) assert.match(json.crashes[0].hint, hint);
      else assert.equal(json.crashes[0].hint, null);
    });

    test('the section at the top shows the head line, every line under it, and the hint', async () => {
      assert.equal(await page.evaluate(() => document.querySelector('main').firstElementChild.id), 'crash');
      assert.equal(await page.isVisible('#crash'), true);
      assert.equal(await page.textContent('#crash .crash-head'), lines[0]);
      const shown = await page.$$eval('#crash .crash-frames li', (items) => items.map((li) => '    ' + li.textContent));
      const hinted = hint ? 1 : 0;
      assert.deepEqual(shown, lines.slice(1, lines.length - hinted));
      if (hint) assert.equal(await page.textContent('#crash .crash-hint'), lines[lines.length - 1]);
      else assert.equal(await page.locator('#crash .crash-hint').count(), 0);
      assert.match(await page.textContent('#verdict'), /^crashed/);
    });

    test('a page without a crash has no crash section and no such verdict', async () => {
      assert.equal(await clean.isVisible('#crash'), false);
      assert.doesNotMatch(await clean.textContent('#verdict'), /crashed/);
      assert.match(await clean.textContent('#verdict'), /^[\d,]+ leaks?, [\d,]+ bytes?$/);
    });
  });
}

describe('page from hand-made capture JSON', () => {
  const title = 'Edge </title><script>window.__injected="title"</script> & "co"';
  let page, seen;

  before(async () => {
    const htmlPath = path.join(artifacts, 'edge-cases.html');
    renderJson(path.join(here, 'fixtures', 'edge_cases.json'), title, htmlPath);
    ({ page, seen } = await openPage(browser, htmlPath));
  });
  after(async () => { if (page) await page.close(); });

  test('the title is text', async () => {
    assert.equal(await page.title(), title);
    assert.equal(await page.textContent('h1'), title);
  });

  test('rows sharing file and line get the growth of their file and line together', async () => {
    await selectSnapshot(page, 2);
    const rows = await tableRows(page);
    const unknown = rows.filter(([file]) => file === '?');
    assert.deepEqual(unknown.map((row) => row[6]), [13, 13], '8 + 30 now against 20 + 5 before');
    assert.deepEqual(rows.find(([file]) => file === 'Z:\\work\\a.cpp')[6], 1500);
    assert.deepEqual(rows.find(([file]) => file === 'Z:\\work\\b.cpp')[6], 40, 'a new site grows by its total');
    assert.deepEqual(rows[0].slice(0, 6), [
      'Z:\\tmp\\x\\<img src=x onerror="window.__injected=1">&amp;"\'</script><b>.cpp', 7, -2147483648, 1, -2147483648, 0]);
  });

  test('growth sorts numerically with negative figures, and missing growth sorts last', async () => {
    await selectSnapshot(page, 2);
    await page.click('#call-sites th[data-key="growth"]');
    assert.deepEqual((await tableRows(page)).map((row) => row[6]), [-2147483648, 13, 13, 40, 1500]);
    await selectSnapshot(page, 1);
    assert.deepEqual((await tableRows(page)).map((row) => row[6]), [null, null, null], 'no earlier table');
  });

  test('a snapshot without a pool report leaves all 96 cells empty; a pool report alone has no rows', async () => {
    await selectSnapshot(page, 2);
    await checkPoolMap(page, []);
    assert.match(await page.textContent('#pool-totals'), /no pool report/);
    await selectSnapshot(page, 0);
    assert.equal(await page.locator('#call-sites tbody tr').count(), 0);
    await checkPoolMap(page, [{ chunk: 0, size: 24, utilisation: 3.57666 }]);
  });

  test('skipped rows are shown for the capture and for the snapshot', async () => {
    assert.match(await page.textContent('#summary'), /rows skipped \(did not parse\): 3/);
    await selectSnapshot(page, 2);
    assert.equal(await page.textContent('#snapshot-skipped'), '2');
  });

  test('the file filter keeps the rows whose file name holds the text, in any case', async () => {
    await selectSnapshot(page, 2);
    await page.fill('#file-filter', 'WORK\\');
    assert.deepEqual((await tableRows(page)).map(([file]) => file).sort(), ['Z:\\work\\a.cpp', 'Z:\\work\\b.cpp']);
    assert.match(await page.textContent('#site-count'), /2 of 5 sites match/);
    await page.fill('#file-filter', '');
    assert.equal((await tableRows(page)).length, 5);
  });

  test('the log is there, and nothing ran', async () => {
    assert.match(await page.textContent('#log-summary'), /2 messages/);
    assert.match(await page.textContent('#log-text'), /edge: start <b>bold\?<\/b> & "quoted"/);
    assert.equal(await page.evaluate(() => typeof window.__injected), 'undefined');
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.errors, []);
  });
});

describe('a snapshot with more sites than the table shows at once', () => {
  const SITES = 1234;
  let page;

  before(async () => {
    const sites = Array.from({ length: SITES }, (_, i) => ({
      file: `Z:\\big\\file${i % 37}.cpp`, line: i, maxBlock: 8 + (i * 7919) % 4000, blocks: 1 + (i % 5),
      total: (i * 104729) % 100003, totalBefore: 0 }));
    const json = { format: 'korvane-capture', version: 1, source: 'many sites', skippedRows: 0, log: [],
                   snapshots: [{ index: 0, kind: 'allocation', label: 'many', timeMs: null, pid: null, complete: true,
                                 skippedRows: 0, form: 'tab', sites, allocated: 1, pow2: 1, sizeClass: 1, pool: null }] };
    const jsonPath = path.join(artifacts, 'many-sites.json'), htmlPath = path.join(artifacts, 'many-sites.html');
    fs.writeFileSync(jsonPath, JSON.stringify(json));
    renderJson(jsonPath, 'many sites', htmlPath);
    ({ page } = await openPage(browser, htmlPath));
  });
  after(async () => { if (page) await page.close(); });

  test('the first 250 rows of the order are shown, the rest on request; a sort orders all of them', async () => {
    assert.equal(await page.locator('#call-sites tbody tr').count(), 250);
    assert.match(await page.textContent('#site-count'), /1,234 sites, first 250 shown/);
    await page.click('#call-sites th[data-key="total"]');
    await page.click('#call-sites th[data-key="total"]');
    const top = (await tableRows(page)).map((row) => row[4]);
    const all = Array.from({ length: SITES }, (_, i) => (i * 104729) % 100003).sort((a, b) => b - a);
    assert.deepEqual(top, all.slice(0, 250), 'the largest 250 totals of all rows');
    await page.click('#show-more');
    assert.equal(await page.locator('#call-sites tbody tr').count(), 500);
    await page.click('#show-all');
    assert.deepEqual((await tableRows(page)).map((row) => row[4]), all);
    assert.equal(await page.isVisible('#more-rows'), false);
  });

  test('scrolling the table to its end shows the next 250 rows', async () => {
    await page.click('#call-sites th[data-key="line"]');
    const rows = page.locator('#call-sites tbody tr');
    assert.equal(await rows.count(), 250, 'a new order starts with the first 250 again');
    await page.$eval('.table-scroll', (scroller) => { scroller.scrollTop = scroller.scrollHeight; });
    await page.waitForFunction(() => document.querySelectorAll('#call-sites tbody tr').length > 250, null,
                               { timeout: 10000 }).catch(() => {});
    assert.equal(await rows.count(), 500);
    assert.deepEqual((await tableRows(page)).map((row) => row[1]), [...Array(500).keys()], 'rows 0 to 499 by line');
    assert.match(await page.textContent('#site-count'), /1,234 sites, first 500 shown/);
  });
});

describe('growth across the snapshots of several processes', () => {
  let page;

  before(async () => {
    const snapshot = (index, pid, total) => ({
      index, kind: 'allocation', label: `pid ${pid}`, timeMs: index, pid, complete: true, skippedRows: 0, form: 'tab',
      sites: [{ file: 'Z:\\work\\a.cpp', line: 3, maxBlock: 8, blocks: 1, total, totalBefore: 0 }],
      allocated: total, pow2: total, sizeClass: total, pool: null });
    const json = { format: 'korvane-capture', version: 1, source: 'two processes', skippedRows: 0, log: [],
                   snapshots: [snapshot(0, 100, 1000), snapshot(1, 200, 5000), snapshot(2, 100, 1300), snapshot(3, 200, 4000)] };
    const jsonPath = path.join(artifacts, 'two-pids.json'), htmlPath = path.join(artifacts, 'two-pids.html');
    fs.writeFileSync(jsonPath, JSON.stringify(json));
    renderJson(jsonPath, 'two processes', htmlPath);
    ({ page } = await openPage(browser, htmlPath));
  });
  after(async () => { if (page) await page.close(); });

  test('growth is taken from the same process\'s snapshot before, passing over the other\'s', async () => {
    const growth = async (index) => { await selectSnapshot(page, index); return (await tableRows(page)).map((row) => row[6]); };
    assert.deepEqual(await growth(0), [null]);
    assert.deepEqual(await growth(1), [null], 'the second process\'s first snapshot has no earlier one');
    assert.deepEqual(await growth(2), [300], '1,300 against its own 1,000, not the other\'s 5,000');
    assert.deepEqual(await growth(3), [-1000], '4,000 against its own 5,000');
  });
});

// What a reader sees first, from made captures: the verdict, the misuse
// section, and the sections that fold when there is nothing to show.
describe('the verdict and the misuse section (--from made captures)', () => {
  const doubleDelete = [
    'korvane: double delete of 0x00F4FFE0: the block (class 3, 32 bytes) is already free; ignored',
    '    Z:\\app\\a.cpp(13): Release', '    Z:\\app\\a.cpp(25): main',
    '    allocated by thread 748 as allocation number 1:', '        Z:\\app\\a.cpp(21): main',
    '    released by thread 748:', '        Z:\\app\\a.cpp(13): Release', '        Z:\\app\\a.cpp(22): main'];
  const captures = {
    misuse: [...doubleDelete,
      'korvane: invalid delete of 0x00A00010: not a block that Korvane.dll handed out; ignored',
      '    Z:\\app\\a.cpp(40): Free', '    (no allocation record of this block)',
      'korvane: misuse counts: double delete 50, invalid delete 1, write after delete 0, corrupted link 0, write past the end 0',
      'korvane: 49 more reports of misuse at places already reported were left out', 'korvane: no leaks'],
    leaks: ['korvane: leaks: 1 blocks, 40 bytes, 1 call stacks',
      'korvane: leak 1 of 1: 1 blocks, 40 bytes, allocation number 3, thread 748',
      '    Z:\\app\\a.cpp(18): OwnLeak', '    data at 0x00F40000: 00 00  ..'],
    clean: ['korvane: no leaks'],
  };
  const pages = {};
  const errors = {};

  before(async () => {
    for (const [name, lines] of Object.entries(captures)) {
      const capture = path.join(artifacts, `verdict-${name}.txt`);
      fs.writeFileSync(capture, lines.join('\r\n') + '\r\n');
      const htmlPath = path.join(artifacts, `verdict-${name}.html`);
      wine(['./korvane-monitor.exe', '--html', htmlPath, '--from', capture]);
      ({ page: pages[name], seen: errors[name] } = await openPage(browser, htmlPath));
    }
    // One allocation report (and its pool report): each axis spans one value.
    const demo = fs.readFileSync(path.join(here, '..', 'tools', 'fixtures', 'demo.txt'), 'utf8').split(/\r?\n/);
    const single = path.join(artifacts, 'verdict-single.txt');
    fs.writeFileSync(single, demo.slice(0, demo.indexOf('Total bytes in used pages = 40960') + 1).join('\r\n') + '\r\n');
    const singlePath = path.join(artifacts, 'verdict-single.html');
    wine(['./korvane-monitor.exe', '--html', singlePath, '--from', single]);
    ({ page: pages.single, seen: errors.single } = await openPage(browser, singlePath));
    const htmlPath = path.join(artifacts, 'verdict-snapshots.html');
    wine(['./korvane-monitor.exe', '--html', htmlPath, '--from', path.join(here, '..', 'tools', 'fixtures', 'demo.txt')]);
    ({ page: pages.snapshots, seen: errors.snapshots } = await openPage(browser, htmlPath));
  });
  after(async () => { for (const page of Object.values(pages)) await page.close(); });

  test('each page\'s verdict counts what went wrong, and no page has errors', async () => {
    assert.equal(await pages.misuse.textContent('#verdict'), '51 misuse reports at 2 places');
    assert.equal(await pages.leaks.textContent('#verdict'), '1 leak, 40 bytes');
    assert.equal(await pages.clean.textContent('#verdict'), 'clean');
    // The demo's capture is the release DLL's: no leak report, so nothing to call clean.
    assert.equal(await pages.snapshots.textContent('#verdict'), 'no leak report in this capture');
    assert.equal(await pages.snapshots.getAttribute('#verdict', 'data-verdict'), 'unchecked');
    for (const [name, seen] of Object.entries(errors)) assert.deepEqual(seen.errors, [], name);
  });

  test('the misuse section lists one entry a place, grouped by kind, with its stacks', async () => {
    const entries = await pages.misuse.$$eval('#misuse .misuse-place', (nodes) => nodes.map((n) => ({
      text: n.querySelector('p').textContent,
      blocks: [...n.querySelectorAll('pre')].map((pre) => pre.textContent) })));
    assert.deepEqual(await pages.misuse.$$eval('#misuse h3', (hs) => hs.map((h) => h.textContent)),
                     ['double delete', 'invalid delete']);
    assert.equal(entries[0].text, '1 report: double delete of 0x00F4FFE0: the block (class 3, 32 bytes) is already free; ignored');
    assert.deepEqual(entries[0].blocks, ['Z:\\app\\a.cpp(13): Release\nZ:\\app\\a.cpp(25): main', 'Z:\\app\\a.cpp(21): main',
                                         'Z:\\app\\a.cpp(13): Release\nZ:\\app\\a.cpp(22): main']);
    assert.deepEqual(entries[1].blocks, ['Z:\\app\\a.cpp(40): Free']);
    for (const name of ['leaks', 'clean', 'snapshots']) assert.equal(await pages[name].isHidden('#misuse'), true, name);
  });

  test('a run without snapshots opens with its verdict, misuse and leaks; the empty sections fold', async () => {
    const order = await pages.misuse.$$eval('main > section:not([hidden])', (ss) => ss.map((s) => s.id));
    assert.deepEqual(order, ['misuse', 'leaks', 'timeline-section', 'log-section']);
    assert.equal(await pages.leaks.textContent('#timeline-section'), 'no snapshots were taken');
    for (const id of ['#sites-section', '#pool-section']) assert.equal(await pages.leaks.isHidden(id), true, id);
    assert.equal(await pages.snapshots.isHidden('#sites-section'), false);
    assert.equal(await pages.snapshots.isVisible('svg#timeline'), true);
  });

  test('an axis that spans one value shows that value once', async () => {
    const labels = (page, cls) => page.$$eval('svg#timeline text.' + cls, (ts) => ts.map((t) => t.textContent));
    assert.deepEqual(await labels(pages.single, 'live'), ['92.1 KiB']);
    assert.deepEqual(await labels(pages.single, 'committed'), ['384 KiB']);
    const many = await labels(pages.snapshots, 'live');
    assert.equal(many.length, 3);
    assert.equal(new Set(many).size, 3);
  });
});
