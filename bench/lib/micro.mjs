// The Google Benchmark binary: ns/op and allocations per operation of each benchmark, against
// the targets of those that have one.
import { runJSON } from './tools.mjs';

// By benchmark name, without the arguments that follow a '/'. ns is per item for batched
// benchmarks.
const TARGETS = {
  // One JSON log line with the design's fields, formatted and handed over.
  BM_LogLineFields: { ns: 250, allocs: 0, text: '≤ 250 ns, 0 allocs/op' },
  // From receiving a datagram to the relay's write queue, its log lines included.
  BM_DatagramToRelay: { ns: 10000, text: '≤ 10 µs per datagram' },
};

// Compared as shown (two decimals), so that a buffer grown once in a million operations does not
// count as an allocation of each.
function judged(name, ns, allocs) {
  const target = TARGETS[name.split('/')[0]];
  if (!target) return { target: '—', pass: '—' };
  const fast = Number.isFinite(ns) && ns <= target.ns;
  const lean = target.allocs === undefined || Number(allocs) <= target.allocs;
  return { target: target.text, pass: fast && lean ? 'pass' : 'FAIL' };
}

export async function measureMicro(log) {
  const report = await runJSON(process.env.TOVRA_MICRO_BENCH, ['--benchmark_format=json'], {
    timeoutMs: 600000,
  });
  const rows = [];
  for (const b of report.benchmarks ?? []) {
    if (b.error_occurred) {
      rows.push({ name: b.name, ns: 'error', allocs: '—', extra: b.error_message, ...judged(b.name, NaN, NaN) });
      continue;
    }
    // Batched benchmarks report per item; others per iteration.
    const perItem = b.items_per_second ? 1e9 / b.items_per_second : null;
    const ns = perItem ?? (b.time_unit === 'ns' ? b.real_time : b.real_time * { us: 1e3, ms: 1e6, s: 1e9 }[b.time_unit]);
    const allocs = b['allocs/op'] !== undefined ? b['allocs/op'].toFixed(2) : '—';
    rows.push({
      name: b.name,
      ns: ns.toFixed(ns < 100 ? 1 : 0),
      allocs,
      extra: perItem ? `${Math.round(b.items_per_second)} items/s` : '',
      ...judged(b.name, ns, allocs),
    });
  }
  log(`micro: ${report.benchmarks?.length ?? 0} benchmarks`);
  return rows;
}
