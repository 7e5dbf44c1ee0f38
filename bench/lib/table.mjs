// The results table: one row per figure, ours beside the peer or the limit.

const fmt = (value, digits = 2) =>
  typeof value === 'number' && Number.isFinite(value) ? value.toFixed(digits) : String(value ?? '—');

// kind 'max': ours must stay at or below target; 'min': at or above. peer: a measured peer
// figure shown beside ours (the ratio is against it when present, else against the target).
export function row(figure, ours, { peer, target, kind = 'max', unit = '', digits = 2, note = '' }) {
  const against = peer ?? target;
  const ratio = Number.isFinite(ours) && Number.isFinite(against) && against !== 0 ? ours / against : NaN;
  let pass = '—';
  if (Number.isFinite(ours) && target !== undefined) {
    const limit = typeof target === 'function' ? target(peer) : target;
    pass = (kind === 'max' ? ours <= limit : ours >= limit) ? 'pass' : 'FAIL';
  }
  return { figure, ours: fmt(ours, digits), peer: fmt(peer ?? (typeof target === 'number' ? target : undefined), digits),
    ratio: Number.isFinite(ratio) ? ratio.toFixed(2) : '—',
    target: note || `${kind === 'max' ? '≤' : '≥'} ${target} ${unit}`.trim(), pass };
}

export function failed(figure, error) {
  return { figure, ours: 'error', peer: '—', ratio: '—', target: String(error.message ?? error).split('\n')[0].slice(0, 80), pass: 'FAIL' };
}

export function markdown(rows, columns) {
  const header = `| ${columns.map((c) => c.title).join(' | ')} |`;
  const rule = `|${columns.map((c) => (c.right ? '---:' : '---')).join('|')}|`;
  const body = rows.map((r) => `| ${columns.map((c) => r[c.key]).join(' | ')} |`);
  return [header, rule, ...body].join('\n');
}

export const FIGURE_COLUMNS = [
  { key: 'figure', title: 'figure' },
  { key: 'ours', title: 'ours', right: true },
  { key: 'peer', title: 'peer / limit', right: true },
  { key: 'ratio', title: 'ratio', right: true },
  { key: 'target', title: 'target' },
  { key: 'pass', title: 'pass/fail' },
];

export const MICRO_COLUMNS = [
  { key: 'name', title: 'in-process operation' },
  { key: 'ns', title: 'ns/op', right: true },
  { key: 'allocs', title: 'allocs/op', right: true },
  { key: 'target', title: 'target' },
  { key: 'pass', title: 'pass/fail' },
  { key: 'extra', title: 'note' },
];
