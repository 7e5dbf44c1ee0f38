// The Google Benchmark binary: ns/op and allocations per operation of each benchmark.
import { runJSON } from './tools.mjs';

export async function measureMicro(log) {
  const report = await runJSON(process.env.TOVRA_MICRO_BENCH, ['--benchmark_format=json'], {
    timeoutMs: 600000,
  });
  const rows = [];
  for (const b of report.benchmarks ?? []) {
    if (b.error_occurred) {
      rows.push({ name: b.name, ns: 'error', allocs: '—', extra: b.error_message });
      continue;
    }
    // Batched benchmarks report per item; others per iteration.
    const perItem = b.items_per_second ? 1e9 / b.items_per_second : null;
    const ns = perItem ?? (b.time_unit === 'ns' ? b.real_time : b.real_time * { us: 1e3, ms: 1e6, s: 1e9 }[b.time_unit]);
    rows.push({
      name: b.name,
      ns: ns.toFixed(ns < 100 ? 1 : 0),
      allocs: b['allocs/op'] !== undefined ? b['allocs/op'].toFixed(2) : '—',
      extra: perItem ? `${Math.round(b.items_per_second)} items/s` : '',
    });
  }
  log(`micro: ${report.benchmarks?.length ?? 0} benchmarks`);
  return rows;
}
