// The report page: reads the capture JSON from #korvane-data and draws the
// timeline, the selected snapshot's call sites and its pool map. Every text
// from the data goes into the page as a text node or an attribute value,
// never as markup.
'use strict';
(function () {
  const SVG_NS = 'http://www.w3.org/2000/svg';
  // The pool's chunk count; html_page_test.cpp holds it to the library's.
  const CHUNKS = 96;
  // Rows put into the table at a time: a table of thousands of rows takes
  // the browser longer to lay out than the page's whole budget.
  const ROW_PAGE = 250;
  const COLUMNS = [
    { name: 'FileName', key: 'file', text: true },
    { name: 'FileLine', key: 'line' },
    { name: 'Max block', key: 'maxBlock' },
    { name: 'Blocks', key: 'blocks' },
    { name: 'Total', key: 'total' },
    { name: 'Totalbefore', key: 'totalBefore' },
    { name: 'Growth', key: 'growth' },
  ];

  const data = readData();
  const snapshots = Array.isArray(data.snapshots) ? data.snapshots : [];
  const view = { selected: -1, rows: [], ordered: [], shown: 0, sortKey: null, sortDir: 1, filter: '' };
  const byId = (id) => document.getElementById(id);

  function readData() {
    try {
      const parsed = JSON.parse(document.getElementById('korvane-data').textContent);
      return parsed && typeof parsed === 'object' ? parsed : {};
    } catch (e) {
      return { error: String(e) };
    }
  }

  function isNumber(v) { return typeof v === 'number' && isFinite(v); }

  // Digit grouping only: the figures stay the report's exact numbers.
  function grouped(n) {
    if (!isNumber(n)) return '';
    const negative = n < 0;
    let digits = String(negative ? -n : n);
    let out = '';
    while (digits.length > 3 && /^\d+$/.test(digits)) {
      out = ',' + digits.slice(-3) + out;
      digits = digits.slice(0, -3);
    }
    return (negative ? '-' : '') + digits + out;
  }

  function signed(n) { return n > 0 ? '+' + grouped(n) : grouped(n); }

  function bytesShort(n) {
    if (!isNumber(n)) return '';
    const units = ['B', 'KiB', 'MiB', 'GiB'];
    let value = n, unit = 0;
    while (Math.abs(value) >= 1024 && unit < units.length - 1) { value /= 1024; ++unit; }
    return (unit === 0 ? String(value) : value.toFixed(value >= 100 ? 0 : 1)) + ' ' + units[unit];
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // A click, or Enter or Space while focused.
  function onActivate(node, action) {
    node.tabIndex = 0;
    node.addEventListener('click', action);
    node.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        action();
      }
    });
  }

  function svg(tag, attrs) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const name in attrs) node.setAttribute(name, String(attrs[name]));
    return node;
  }

  // Snapshots are numbered by their place in the capture.
  function snapshotName(index) {
    const s = snapshots[index];
    const kind = s.kind === 'pool' ? 'pool report' : 'allocation report';
    return '#' + index + ' ' + (typeof s.label === 'string' && s.label !== '' ? s.label.trim() : kind);
  }

  function snapshotMeta(s) {
    const parts = [s.kind === 'pool' ? 'pool report' : 'allocation report'];
    if (isNumber(s.timeMs)) parts.push(grouped(s.timeMs) + ' ms');
    if (isNumber(s.pid)) parts.push('pid ' + s.pid);
    if (s.kind !== 'pool') parts.push((Array.isArray(s.sites) ? s.sites.length : 0) + ' sites');
    if (s.complete === false) parts.push('cut short');
    return parts.join(' · ');
  }

  function liveBytes(s) { return s.kind === 'allocation' && isNumber(s.allocated) ? s.allocated : null; }
  function committedBytes(s) { return s.pool && isNumber(s.pool.totalAllocated) ? s.pool.totalAllocated : null; }

  // ---- Summary and log -------------------------------------------------

  function renderSummary() {
    const parts = [];
    if (typeof data.source === 'string' && data.source !== '') parts.push('Source: ' + data.source);
    parts.push(snapshots.length + (snapshots.length === 1 ? ' snapshot' : ' snapshots'));
    parts.push('rows skipped (did not parse): ' + (isNumber(data.skippedRows) ? data.skippedRows : 0));
    if (data.error) parts.push('the embedded data did not parse: ' + data.error);
    byId('summary').textContent = parts.join(' · ');
  }

  function renderLog() {
    const log = Array.isArray(data.log) ? data.log : [];
    byId('log-summary').textContent = 'Log (' + log.length + (log.length === 1 ? ' message)' : ' messages)');
    const lines = log.map((m) => {
      const time = isNumber(m.timeMs) ? '[' + m.timeMs + ' ms] ' : '';
      const pid = isNumber(m.pid) ? '[' + m.pid + '] ' : '';
      const text = typeof m.text === 'string' ? m.text.replace(/\r?\n$/, '') : '';
      return time + pid + text;
    });
    byId('log-text').textContent = lines.join('\n');
  }

  // ---- The verdict and the misuse ---------------------------------------

  const misuse = Array.isArray(data.misuse) ? data.misuse : [];
  const plural = (n, one, many) => grouped(n) + ' ' + (n === 1 ? one : many);

  // Every misuse report, repeats left out at a known place too: the sum of
  // the counts lines when the log holds them, else the places' counts.
  function misuseReports() {
    const log = Array.isArray(data.log) ? data.log : [];
    let counted = 0, lines = 0;
    for (const m of log) {
      if (typeof m.text !== 'string' || !m.text.startsWith('korvane: misuse counts: ')) continue;
      ++lines;
      for (const part of m.text.slice(24).split(',')) {
        const n = Number(part.trim().split(' ').pop());
        if (isFinite(n)) counted += n;
      }
    }
    return lines ? counted : misuse.reduce((sum, p) => sum + (isNumber(p.count) ? p.count : 0), 0);
  }

  function frameBlock(title, frames) {
    const part = el('div');
    part.appendChild(el('span', 'note', title));
    part.appendChild(el('pre', null, frames.join('\n')));
    return part;
  }

  function renderMisuse() {
    if (!misuse.length) return;
    byId('misuse').hidden = false;
    const root = byId('misuse-list');
    let kind = null;
    for (const place of misuse) {
      if (place.kind !== kind) {
        kind = place.kind;
        root.appendChild(el('h3', null, String(kind)));
      }
      const entry = el('div', 'misuse-place');
      entry.appendChild(el('p', null, plural(isNumber(place.count) ? place.count : 0, 'report', 'reports') + ': ' +
                                      String(place.message || '')));
      const lines = (list) => (Array.isArray(list) ? list.map(String) : []);
      if (lines(place.stack).length) entry.appendChild(frameBlock('stack', lines(place.stack)));
      if (lines(place.allocated).length) entry.appendChild(frameBlock('allocated by', lines(place.allocated)));
      if (lines(place.released).length) entry.appendChild(frameBlock('released by', lines(place.released)));
      root.appendChild(entry);
    }
  }

  // A run without snapshots opens with what went wrong: the timeline folds
  // to one line, the call sites and the pool map do not appear, the leaks
  // come first, and an empty log does not appear.
  function foldEmptySections() {
    const log = Array.isArray(data.log) ? data.log : [];
    if (!log.length) byId('log-section').hidden = true;
    if (snapshots.length) return;
    const timeline = byId('timeline-section');
    timeline.replaceChildren(el('p', 'note', 'no snapshots were taken'));
    byId('sites-section').hidden = true;
    byId('pool-section').hidden = true;
    timeline.parentNode.insertBefore(byId('leaks'), timeline);
  }

  // ---- Timeline --------------------------------------------------------

  const chart = { width: 800, height: 260, left: 64, right: 64, top: 14, bottom: 30 };

  function xOf(i) {
    const span = chart.width - chart.left - chart.right;
    return snapshots.length < 2 ? chart.left + span / 2 : chart.left + (span * i) / (snapshots.length - 1);
  }

  function scaleFor(values) {
    // A loop, not Math.max(...values): a long capture has more snapshots
    // than a call may take arguments.
    let max = 1, min = 0, low = null, high = null;
    for (const v of values) {
      if (v === null) continue;
      if (v > max) max = v;
      if (v < min) min = v;
      if (low === null || v < low) low = v;
      if (high === null || v > high) high = v;
    }
    const span = chart.height - chart.top - chart.bottom;
    return { min, max, low, high, y: (v) => chart.top + span - ((v - min) * span) / (max - min) };
  }

  // Values that span one value label that value alone; none, nothing; and
  // a label that rounds to its neighbour's text is not repeated.
  function drawAxis(root, scale, x, anchor, className) {
    root.appendChild(svg('line', { class: 'axis', x1: x, x2: x, y1: chart.top, y2: chart.height - chart.bottom }));
    const marks = scale.low === null ? [] : scale.low === scale.high ? [scale.low]
                                          : [scale.min, (scale.min + scale.max) / 2, scale.max];
    let previous = null;
    for (const v of marks) {
      const text = bytesShort(Math.round(v));
      if (text === previous) continue;
      previous = text;
      const label = svg('text', { x: anchor === 'end' ? x - 6 : x + 6, y: scale.y(v) + 4, 'text-anchor': anchor, class: className });
      label.textContent = text;
      root.appendChild(label);
    }
  }

  function drawSeries(root, values, scale, className) {
    const points = [];
    values.forEach((v, i) => { if (v !== null) points.push([xOf(i), scale.y(v)]); });
    if (points.length > 1) {
      root.appendChild(svg('polyline', { class: 'series ' + className, points: points.map((p) => p.join(',')).join(' ') }));
    }
    if (points.length <= 60) {
      for (const [x, y] of points) root.appendChild(svg('circle', { class: className, cx: x, cy: y, r: 3 }));
    }
  }

  function drawHitZones(root) {
    const step = snapshots.length < 2 ? chart.width - chart.left - chart.right : xOf(1) - xOf(0);
    snapshots.forEach((s, i) => {
      const zone = svg('rect', { class: 'hit', x: xOf(i) - step / 2, y: chart.top, width: step,
                                 height: chart.height - chart.top - chart.bottom, 'data-index': i });
      const tip = svg('title', {});
      const figures = [];
      if (liveBytes(s) !== null) figures.push('allocated ' + grouped(liveBytes(s)) + ' bytes');
      if (committedBytes(s) !== null) figures.push('pool committed ' + grouped(committedBytes(s)) + ' bytes');
      tip.textContent = snapshotName(i) + '\n' + snapshotMeta(s) + (figures.length ? '\n' + figures.join('\n') : '');
      zone.appendChild(tip);
      zone.addEventListener('click', () => select(i));
      root.appendChild(zone);
    });
  }

  function renderTimeline() {
    const root = byId('timeline');
    const live = snapshots.map(liveBytes);
    const committed = snapshots.map(committedBytes);
    const liveScale = scaleFor(live), committedScale = scaleFor(committed);
    drawAxis(root, liveScale, chart.left, 'end', 'live');
    drawAxis(root, committedScale, chart.width - chart.right, 'start', 'committed');
    const base = svg('line', { class: 'axis', x1: chart.left, x2: chart.width - chart.right,
                               y1: chart.height - chart.bottom, y2: chart.height - chart.bottom });
    root.appendChild(base);
    const caption = svg('text', { x: chart.width / 2, y: chart.height - 8, 'text-anchor': 'middle' });
    caption.textContent = snapshots.length ? 'snapshots #0 to #' + (snapshots.length - 1) : 'no snapshots';
    root.appendChild(caption);
    drawSeries(root, committed, committedScale, 'committed');
    drawSeries(root, live, liveScale, 'live');
    root.appendChild(svg('line', { class: 'cursor', id: 'timeline-cursor', x1: -10, x2: -10,
                                   y1: chart.top, y2: chart.height - chart.bottom }));
    drawHitZones(root);
  }

  function renderSnapshotList() {
    const list = byId('snapshots');
    const fragment = document.createDocumentFragment();
    snapshots.forEach((s, i) => {
      const item = el('li');
      item.setAttribute('data-index', String(i));
      item.appendChild(el('span', 'name', snapshotName(i)));
      item.appendChild(el('span', 'meta', snapshotMeta(s)));
      onActivate(item, () => select(i));
      fragment.appendChild(item);
    });
    list.appendChild(fragment);
  }

  // ---- Call sites ------------------------------------------------------

  function siteKey(site) { return String(site.file) + '\n' + String(site.line); }

  function totalsByKey(s) {
    const totals = new Map();
    for (const site of s.sites || []) {
      const key = siteKey(site);
      totals.set(key, (totals.get(key) || 0) + (isNumber(site.total) ? site.total : 0));
    }
    return totals;
  }

  // The allocation snapshot before `index` from the same process.
  function previousAllocation(index) {
    const pid = snapshots[index].pid;
    for (let i = index - 1; i >= 0; --i) {
      if (snapshots[i].kind === 'allocation' && snapshots[i].pid === pid) return snapshots[i];
    }
    return null;
  }

  // Row records carry the figures; a row's <tr> is made only when it is
  // first shown.
  function rowsFor(index) {
    const s = snapshots[index];
    const sites = s.kind === 'allocation' && Array.isArray(s.sites) ? s.sites : [];
    const previous = previousAllocation(index);
    const now = totalsByKey(s), before = previous ? totalsByKey(previous) : null;
    return sites.map((site, order) => {
      const growth = before ? now.get(siteKey(site)) - (before.get(siteKey(site)) || 0) : null;
      return { order, file: String(site.file), fileLower: null, line: site.line, maxBlock: site.maxBlock,
               blocks: site.blocks, total: site.total, totalBefore: site.totalBefore, growth, tr: null };
    });
  }

  let rowTemplate = null;

  function rowElement(row) {
    if (row.tr) return row.tr;
    if (!rowTemplate) {
      rowTemplate = el('tr');
      for (let c = 0; c < COLUMNS.length; ++c) rowTemplate.appendChild(el('td', null, ''));
    }
    const tr = rowTemplate.cloneNode(true);
    const cells = tr.childNodes;
    cells[0].textContent = row.file;
    cells[0].title = row.file;
    cells[1].textContent = isNumber(row.line) ? String(row.line) : '';
    cells[2].textContent = grouped(row.maxBlock);
    cells[3].textContent = grouped(row.blocks);
    cells[4].textContent = grouped(row.total);
    cells[5].textContent = grouped(row.totalBefore);
    cells[6].textContent = row.growth === null ? '' : signed(row.growth);
    if (row.growth > 0) cells[6].className = 'up';
    else if (row.growth < 0) cells[6].className = 'down';
    row.tr = tr;
    return tr;
  }

  // Text columns compare by code unit; missing figures sort last either way;
  // ties keep the report's order.
  function compareRows(key, dir) {
    const text = COLUMNS.find((c) => c.key === key).text;
    return (a, b) => {
      const x = a[key], y = b[key];
      if (!text) {
        const xMissing = !isNumber(x), yMissing = !isNumber(y);
        if (xMissing || yMissing) return xMissing === yMissing ? a.order - b.order : (xMissing ? 1 : -1);
      }
      if (x < y) return -dir;
      if (x > y) return dir;
      return a.order - b.order;
    };
  }

  function matchesFilter(row, needle) {
    if (needle === '') return true;
    if (row.fileLower === null) row.fileLower = row.file.toLowerCase();
    return row.fileLower.includes(needle);
  }

  // Orders and filters all rows, then shows the first page of them.
  function arrangeRows() {
    const needle = view.filter.toLowerCase();
    const kept = view.rows.filter((row) => matchesFilter(row, needle));
    view.ordered = view.sortKey === null ? kept : kept.sort(compareRows(view.sortKey, view.sortDir));
    view.shown = 0;
    document.querySelector('#call-sites tbody').textContent = '';
    showMoreRows(ROW_PAGE);
  }

  function showMoreRows(count) {
    const end = Math.min(view.ordered.length, view.shown + count);
    const fragment = document.createDocumentFragment();
    for (let i = view.shown; i < end; ++i) fragment.appendChild(rowElement(view.ordered[i]));
    document.querySelector('#call-sites tbody').appendChild(fragment);
    view.shown = end;
    renderRowCount();
  }

  function renderRowCount() {
    const total = view.rows.length, matching = view.ordered.length;
    let text = view.filter === '' ? grouped(total) + (total === 1 ? ' site' : ' sites')
                                  : grouped(matching) + ' of ' + grouped(total) + ' sites match';
    if (view.shown < matching) text += ', first ' + grouped(view.shown) + ' shown';
    byId('site-count').textContent = text;
    byId('more-rows').hidden = view.shown >= matching;
  }

  function renderHeader() {
    const header = document.querySelector('#call-sites thead tr');
    for (const column of COLUMNS) {
      const th = el('th', null, column.name);
      th.setAttribute('data-key', column.key);
      th.setAttribute('scope', 'col');
      th.title = column.key === 'growth' ? 'Bytes since the previous allocation snapshot of the same process, by file and line'
                                          : 'Sort by ' + column.name;
      onActivate(th, () => sortBy(column.key));
      header.appendChild(th);
    }
  }

  // First click on a column sorts it ascending, the next one descending.
  function sortBy(key) {
    view.sortDir = view.sortKey === key ? -view.sortDir : 1;
    view.sortKey = key;
    for (const th of document.querySelectorAll('#call-sites th')) {
      if (th.getAttribute('data-key') === key) th.setAttribute('aria-sort', view.sortDir > 0 ? 'ascending' : 'descending');
      else th.removeAttribute('aria-sort');
    }
    arrangeRows();
  }

  function wireTableControls() {
    byId('file-filter').addEventListener('input', (event) => {
      view.filter = event.target.value;
      arrangeRows();
    });
    byId('show-more').textContent = 'Show ' + ROW_PAGE + ' more';
    byId('show-more').addEventListener('click', () => showMoreRows(ROW_PAGE));
    byId('show-all').addEventListener('click', () => showMoreRows(view.ordered.length));
    const scroller = document.querySelector('.table-scroll');
    scroller.addEventListener('scroll', () => {
      if (view.shown < view.ordered.length && scroller.scrollTop + scroller.clientHeight > scroller.scrollHeight - 200) {
        showMoreRows(ROW_PAGE);
      }
    });
  }

  function renderSites(index) {
    const s = snapshots[index];
    view.rows = rowsFor(index);
    arrangeRows();
    byId('sites-heading').textContent = 'Call sites of ' + snapshotName(index);
    byId('what-if-allocated').textContent = isNumber(s.allocated) ? grouped(s.allocated) + ' bytes' : '—';
    byId('what-if-pow2').textContent = isNumber(s.pow2) ? grouped(s.pow2) + ' bytes' : '—';
    byId('what-if-size-class').textContent = isNumber(s.sizeClass) ? grouped(s.sizeClass) + ' bytes' : '—';
    byId('snapshot-skipped').textContent = String(isNumber(s.skippedRows) ? s.skippedRows : 0);
    const notes = [];
    if (s.kind === 'pool') notes.push('A pool report alone: no call sites.');
    if (s.complete === false) notes.push('This report was cut short; its figures are what arrived.');
    if (s.kind === 'allocation' && !previousAllocation(index)) notes.push('No earlier allocation snapshot: no growth.');
    if (isNumber(s.pow2) && isNumber(s.allocated) && s.allocated > 0) {
      notes.push('pow2 / allocated = ' + (s.pow2 / s.allocated).toFixed(3) +
                 (isNumber(s.sizeClass) ? ', size class / allocated = ' + (s.sizeClass / s.allocated).toFixed(3) : ''));
    }
    byId('snapshot-note').textContent = notes.join(' ');
  }

  // ---- Pool map --------------------------------------------------------

  function utilisationColour(u) {
    const t = Math.max(0, Math.min(100, u)) / 100;
    return { background: 'hsl(210, ' + (60 + 15 * t) + '%, ' + (94 - 62 * t) + '%)', dark: t > 0.55 };
  }

  function chunkTip(c) {
    return 'chunk ' + c.chunk + ': block size ' + grouped(c.size) + '\nallocated ' + grouped(c.allocated) +
           ' bytes, free ' + grouped(c.free) + ' bytes\nutilisation ' + c.utilisation + ' %, fragmentation ' +
           c.fragmentation + ' %';
  }

  function renderPoolCells() {
    const map = byId('pool-map');
    const fragment = document.createDocumentFragment();
    for (let i = 0; i < CHUNKS; ++i) {
      const cell = el('div', 'chunk unassigned', '');
      cell.setAttribute('data-chunk', String(i));
      cell.setAttribute('data-utilisation', '');
      fragment.appendChild(cell);
    }
    map.appendChild(fragment);
  }

  function renderPool(index) {
    const pool = snapshots[index].pool;
    const chunks = new Map();
    for (const c of pool && Array.isArray(pool.chunks) ? pool.chunks : []) {
      if (isNumber(c.chunk) && c.chunk >= 0 && c.chunk < CHUNKS) chunks.set(c.chunk, c);
    }
    for (const cell of byId('pool-map').children) {
      const i = Number(cell.getAttribute('data-chunk'));
      const c = chunks.get(i);
      if (c) {
        const colour = utilisationColour(isNumber(c.utilisation) ? c.utilisation : 0);
        cell.className = 'chunk' + (colour.dark ? ' dark' : '');
        cell.style.background = colour.background;
        cell.textContent = grouped(c.size);
        // A ratio the report printed as nan arrives as null.
        cell.setAttribute('data-utilisation', isNumber(c.utilisation) ? String(c.utilisation) : 'NaN');
        cell.title = chunkTip(c);
      } else {
        cell.className = 'chunk unassigned';
        cell.style.background = '';
        cell.textContent = '–';
        cell.setAttribute('data-utilisation', '');
        cell.title = 'chunk ' + i + ': ' + (pool ? 'unassigned' : 'no pool report in this snapshot');
      }
    }
    byId('pool-totals').textContent = !pool ? 'This snapshot has no pool report.'
      : 'Total allocated = ' + grouped(pool.totalAllocated) + ', free = ' + grouped(pool.totalFree) +
        ', utilisation = ' + (isNumber(pool.totalUtilisation) ? pool.totalUtilisation : '') +
        ' %, fragmentation = ' + (isNumber(pool.totalFragmentation) ? pool.totalFragmentation : '') +
        ' %; bytes in used pages = ' + grouped(pool.usedPageBytes) + '; ' + chunks.size + ' of ' + CHUNKS + ' chunks assigned';
  }

  // ---- Leaks -------------------------------------------------------------

  const LEAK_COLUMNS = [
    { name: '#', key: 'index', sortable: true },
    { name: 'Blocks', key: 'blocks', sortable: true },
    { name: 'Bytes', key: 'bytes', sortable: true },
    { name: 'Allocation numbers', key: 'numbers' },
    { name: 'Thread', key: 'thread' },
    { name: 'Call stack', key: 'stack' },
  ];

  function frameText(f) {
    return String(f.file) + '(' + (isNumber(f.line) ? f.line : '') + '): ' + String(f.function);
  }

  function hexOffset(n) { return '0x' + (isNumber(n) ? n.toString(16).toUpperCase() : '?'); }

  // A frame's line as the report printed it, in either form (symbols/frame_forms.h):
  // a leak's frames and a crash's.
  function anyFrameText(f) {
    if (typeof f.file === 'string') return frameText(f);
    if (typeof f.module === 'string') return f.module + '+' + hexOffset(f.offset) + ': ' + String(f.function);
    return '?+' + hexOffset(f.address) + ': ' + String(f.function);
  }

  function hex2(n) { return (n < 16 ? '0' : '') + n.toString(16).toUpperCase(); }

  // The report's own data line: address, bytes in hex, then as text.
  function dataText(d) {
    const bytes = Array.isArray(d.bytes) ? d.bytes.filter(isNumber) : [];
    const address = isNumber(d.address) ? ('0000000' + d.address.toString(16).toUpperCase()).slice(-8) : '';
    return 'data at 0x' + address + ':' + bytes.map((b) => ' ' + hex2(b)).join('') +
           (bytes.length ? '  ' + String(d.text) : '');
  }

  function numbersText(g) {
    return g.firstNumber === g.lastNumber ? String(g.firstNumber) : g.firstNumber + ' to ' + g.lastNumber;
  }

  // The whole stack in place: the first frame as the summary, every frame
  // and the data line inside.
  function stackCell(g) {
    const frames = Array.isArray(g.frames) ? g.frames : [];
    const details = el('details', 'stack');
    const first = g.walked === false ? "(no call stack: the caller's frame record could not be read)"
                                     : frames.length ? anyFrameText(frames[0]) : '(no frames)';
    details.appendChild(el('summary', null, first));
    const list = el('ol', 'frames');
    for (const f of frames) {
      const item = el('li', null, anyFrameText(f));
      item.title = typeof f.file === 'string' ? f.file : typeof f.module === 'string' ? f.module : '';
      list.appendChild(item);
    }
    details.appendChild(list);
    if (g.data) details.appendChild(el('code', 'data', dataText(g.data)));
    const cell = el('td', 'stack-cell');
    cell.appendChild(details);
    return cell;
  }

  function leakRow(g, order) {
    const tr = el('tr');
    tr.setAttribute('data-order', String(order));
    tr.appendChild(el('td', null, isNumber(g.index) ? String(g.index) : ''));
    tr.appendChild(el('td', null, grouped(g.blocks)));
    tr.appendChild(el('td', null, grouped(g.bytes)));
    tr.appendChild(el('td', null, numbersText(g)));
    tr.appendChild(el('td', null, isNumber(g.thread) ? String(g.thread) : ''));
    tr.appendChild(stackCell(g));
    return tr;
  }

  function leakNotes(r) {
    const notes = [];
    if (r.heapNotListed) notes.push('Heap blocks not listed: their records were held by a thread that ended with the process.');
    if (isNumber(r.unrecorded)) notes.push(grouped(r.unrecorded) + ' blocks unrecorded (memory for their records was refused).');
    if (r.runtime) notes.push(grouped(r.runtime.blocks) + ' blocks, ' + grouped(r.runtime.bytes) +
                              ' bytes held by the run-time library, not listed.');
    if (r.complete === false) notes.push('This report was cut short; its figures are what arrived.');
    if (isNumber(r.skippedLines) && r.skippedLines > 0) notes.push(r.skippedLines + ' lines did not parse.');
    return notes.join(' ');
  }

  function leakSummary(r) {
    const who = isNumber(r.pid) ? 'Process ' + r.pid + ': ' : '';
    if (r.blocks === 0 && Array.isArray(r.groups) && r.groups.length === 0) return who + 'no leaks';
    return who + grouped(r.blocks) + ' blocks, ' + grouped(r.bytes) + ' bytes in ' + grouped(r.callStacks) +
           (r.callStacks === 1 ? ' call stack' : ' call stacks');
  }

  // Same rule as the call sites: ascending first, then descending; ties
  // keep the report's order.
  function sortLeakTable(table, groups, key) {
    const th = table.querySelector('th[data-key="' + key + '"]');
    const dir = th.getAttribute('aria-sort') === 'ascending' ? -1 : 1;
    for (const other of table.querySelectorAll('th')) other.removeAttribute('aria-sort');
    th.setAttribute('aria-sort', dir > 0 ? 'ascending' : 'descending');
    const rows = Array.from(table.tBodies[0].rows);
    const value = (tr) => groups[Number(tr.getAttribute('data-order'))][key];
    rows.sort((a, b) => {
      const x = value(a), y = value(b);
      if (isNumber(x) && isNumber(y) && x !== y) return x < y ? -dir : dir;
      return Number(a.getAttribute('data-order')) - Number(b.getAttribute('data-order'));
    });
    for (const tr of rows) table.tBodies[0].appendChild(tr);
  }

  function leakTable(r, index) {
    const groups = Array.isArray(r.groups) ? r.groups : [];
    const table = el('table', 'leak-groups');
    table.setAttribute('data-report', String(index));
    const head = el('tr');
    for (const column of LEAK_COLUMNS) {
      const th = el('th', null, column.name);
      th.setAttribute('data-key', column.key);
      th.setAttribute('scope', 'col');
      if (column.sortable) {
        th.className = 'sortable';
        th.title = 'Sort by ' + column.name;
        onActivate(th, () => sortLeakTable(table, groups, column.key));
      }
      head.appendChild(th);
    }
    table.appendChild(el('thead')).appendChild(head);
    const body = table.appendChild(el('tbody'));
    groups.forEach((g, order) => body.appendChild(leakRow(g, order)));
    return table;
  }

  function renderLeaks() {
    const reports = Array.isArray(data.leaks) ? data.leaks : [];
    const root = byId('leak-reports');
    if (!reports.length) {
      root.appendChild(el('p', 'note', 'No leak report in this capture: the checked Korvane.dll writes one when the process ends normally.'));
      return;
    }
    reports.forEach((r, index) => {
      const block = el('div', 'leak-report');
      block.appendChild(el('h3', null, leakSummary(r)));
      const notes = leakNotes(r);
      if (notes) block.appendChild(el('p', 'note', notes));
      if (Array.isArray(r.groups) && r.groups.length) block.appendChild(leakTable(r, index));
      root.appendChild(block);
    });
  }

  // ---- Crash -----------------------------------------------------------

  // The report's lines under its head: the frames with the left-out count
  // after the innermost 32, the recursion, and the walk's end.
  function crashLines(c) {
    const frames = Array.isArray(c.frames) ? c.frames : [];
    const lines = frames.map((f) => ({ text: anyFrameText(f), note: false }));
    if (isNumber(c.leftOut) && c.leftOut > 0) {
      lines.splice(Math.min(32, lines.length), 0, { text: '... ' + c.leftOut + ' frames left out ...', note: true });
    }
    if (c.recursion) lines.push({ text: '(' + String(c.recursion.function) + ' calls itself ' + c.recursion.calls + ' times)', note: true });
    if (typeof c.stopped === 'string') lines.push({ text: '(stack walk stopped: ' + c.stopped + ')', note: true });
    return lines;
  }

  const crashes = Array.isArray(data.crashes) ? data.crashes : [];

  function renderCrashes() {
    if (!crashes.length) return;
    byId('crash').hidden = false;
    const root = byId('crash-reports');
    crashes.forEach((c, index) => {
      const block = el('div', 'crash-report');
      block.setAttribute('data-crash', String(index));
      block.appendChild(el('h3', 'crash-head', String(c.head)));
      const list = el('ol', 'crash-frames');
      for (const line of crashLines(c)) list.appendChild(el('li', line.note ? 'note' : null, line.text));
      block.appendChild(list);
      if (typeof c.hint === 'string') block.appendChild(el('p', 'crash-hint', c.hint));
      root.appendChild(block);
    });
  }

  // What went wrong, all of it: "crashed" first when a process crashed,
  // then the misuse reports and their places, then the leaks; "clean" when
  // there is none of these and a leak report says so. Never a bare "no
  // leaks" beside misuse.
  function renderVerdict() {
    const parts = [];
    if (crashes.length) parts.push('crashed');
    const reports = misuseReports();
    if (reports > 0 || misuse.length) {
      parts.push(plural(reports, 'misuse report', 'misuse reports') + ' at ' + plural(misuse.length, 'place', 'places'));
    }
    const leaks = Array.isArray(data.leaks) ? data.leaks : [];
    const blocks = leaks.reduce((sum, r) => sum + (isNumber(r.blocks) ? r.blocks : 0), 0);
    const bytes = leaks.reduce((sum, r) => sum + (isNumber(r.bytes) ? r.bytes : 0), 0);
    if (blocks > 0) parts.push(plural(blocks, 'leak', 'leaks') + ', ' + plural(bytes, 'byte', 'bytes'));
    // A capture with no leak report (the release DLL's, or one cut before
    // the process ended) checked nothing that "clean" would claim.
    const checked = leaks.length > 0;
    const verdict = byId('verdict');
    verdict.textContent = parts.length ? parts.join('; ') : checked ? 'clean' : 'no leak report in this capture';
    verdict.setAttribute('data-verdict', parts.length ? 'found' : checked ? 'clean' : 'unchecked');
    verdict.className = crashes.length ? 'crashed' : '';
  }

  // ---- Selection -------------------------------------------------------

  function select(index) {
    if (index < 0 || index >= snapshots.length) return;
    view.selected = index;
    for (const item of byId('snapshots').children) {
      const current = Number(item.getAttribute('data-index')) === index;
      item.setAttribute('aria-current', current ? 'true' : 'false');
      if (current && item.scrollIntoView) item.scrollIntoView({ block: 'nearest' });
    }
    const cursor = byId('timeline-cursor');
    cursor.setAttribute('x1', String(xOf(index)));
    cursor.setAttribute('x2', String(xOf(index)));
    renderSites(index);
    renderPool(index);
    document.body.setAttribute('data-selected', String(index));
  }

  function start() {
    renderSummary();
    renderCrashes();
    renderLog();
    renderHeader();
    renderTimeline();
    renderSnapshotList();
    renderPoolCells();
    renderLeaks();
    wireTableControls();
    renderVerdict();
    renderMisuse();
    if (snapshots.length) select(snapshots.length - 1);
    else byId('sites-heading').textContent = 'Call sites: no reports in this capture';
    foldEmptySections();
    document.body.setAttribute('data-ready', 'true');
  }

  start();
})();
