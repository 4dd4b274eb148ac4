// A reader of captured debugger output for the page test, independent of
// the monitor's own parser: the reports of one process in tab form, in
// order. Each allocation report (table, closing lines, pool report) and each
// pool report alone is one snapshot; a pool report's "Total allocated" and
// "free" figures are its `committed` and `free`.
const HEADER = 'FileName\tFileLine\tMax block\tBlocks\tTotal\tTotalbefore';
const CHUNK = /^chunk = (\d+); size = (\d+); allocated = (-?\d+), free = (-?\d+); utilisation = (\S+), fragmentation = (\S+)$/;
const POOL_TOTAL = /^Total allocated = (-?\d+), free = (-?\d+), utilisation = (\S+), fragmentation = (\S+)$/;
const CLOSING = [['allocated', /^allocated (-?\d+) bytes$/], ['pow2', /^pow2 allocator has used (-?\d+) bytes$/],
                 ['sizeClass', /^smart ass allocator has used (-?\d+) bytes$/]];

export function readCapture(text) {
  const lines = text.replace(/\r\n/g, '\n').split('\n');
  const snapshots = [];
  let current = null;
  for (const line of lines) {
    if (line === HEADER) {
      current = { kind: 'allocation', sites: [], chunks: [] };
      snapshots.push(current);
      continue;
    }
    if (line === 'memory blocks utilisation stats:') {
      const closed = current && current.kind === 'allocation' && current.sizeClass !== undefined && !current.poolSeen;
      if (!closed) {
        current = { kind: 'pool', sites: [], chunks: [] };
        snapshots.push(current);
      }
      current.poolSeen = true;
      continue;
    }
    if (!current) continue;
    const chunk = CHUNK.exec(line);
    if (chunk && current.poolSeen) {
      current.chunks.push({ chunk: Number(chunk[1]), size: Number(chunk[2]), allocated: Number(chunk[3]),
                            free: Number(chunk[4]), utilisation: Number(chunk[5]), fragmentation: Number(chunk[6]) });
      continue;
    }
    const total = POOL_TOTAL.exec(line);
    if (total && current.poolSeen) {
      current.committed = Number(total[1]);
      current.free = Number(total[2]);
      continue;
    }
    const closing = CLOSING.find(([, pattern]) => pattern.test(line));
    if (closing && current.kind === 'allocation' && !current.poolSeen) {
      current[closing[0]] = Number(closing[1].exec(line)[1]);
      continue;
    }
    const cells = line.split('\t');
    if (cells.length === 6 && current.kind === 'allocation' && current.allocated === undefined) {
      const [file, ...figures] = cells;
      current.sites.push([file, ...figures.map(Number)]);
    }
  }
  return snapshots;
}

// The leak report's groups of one process, in the report's order: the
// figures of each "korvane: leak K of G" line, then its indented lines as
// they stand (frames, and the data line last).
const LEAK_GROUP = /^korvane: leak (\d+) of \d+: (\d+) blocks, (\d+) bytes, allocation (?:number (\d+)|numbers (\d+) to (\d+)), thread (\d+)$/;

export function readLeakGroups(text) {
  const groups = [];
  for (const line of text.replace(/\r\n/g, '\n').split('\n')) {
    const m = LEAK_GROUP.exec(line);
    if (m) {
      groups.push({ index: Number(m[1]), blocks: Number(m[2]), bytes: Number(m[3]),
                    numbers: m[4] !== undefined ? m[4] : `${m[5]} to ${m[6]}`, thread: Number(m[7]), frames: [], data: null });
    } else if (groups.length && line.startsWith('    data at ')) {
      groups[groups.length - 1].data = line.slice(4);
    } else if (groups.length && line.startsWith('    ') && groups[groups.length - 1].data === null) {
      groups[groups.length - 1].frames.push(line.slice(4));
    } else if (!line.startsWith('    ')) {
      if (groups.length && groups[groups.length - 1].data !== null && !line.startsWith('korvane: leak')) break;
    }
  }
  return groups;
}
