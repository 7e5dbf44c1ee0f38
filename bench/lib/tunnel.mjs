// Round trips and throughput of one tunnel, straight to knxd and through the application.
import { eventually } from '../../tests/e2e/lib/processes.js';
import { HOME_ADDRESS, HOME_KNX_PORT, INTERFACE_NAME } from '../../tests/e2e/lib/world.js';
import { bindingList } from './bridge.mjs';
import { row } from './table.mjs';
import { tunnelRTT } from './tools.mjs';

const RATES = [1000, 2000, 3000, 4000, 5000, 6000, 8000, 10000, 12500, 15000, 20000];

// The local port of the application's server for the home's interface.
export async function localServerPort(bridge) {
  return eventually(
    async () => {
      const [binding] = await bindingList(bridge);
      if (!binding || binding.connection_state !== 'connected') return null;
      const details = await bridge.call('GetBindingDetails', binding.id);
      const server = (details.udp_servers ?? []).find(
        (s) => s.device_name === `QX ${INTERFACE_NAME}` && s.is_running !== false,
      );
      return server?.local_port;
    },
    { what: "the application's local server", timeoutMs: 30000 },
  );
}

// The highest rate, of RATES in order, at which every frame was acknowledged; and each step.
async function zeroLossRate(target) {
  const steps = [];
  let best = 0;
  for (const rate of RATES) {
    const result = await tunnelRTT('rate', '--target', target, '--rate', String(rate));
    steps.push(result);
    // A sender that could not keep the pace has not shown the rate.
    if (result.lost > 0 || result.send_rate < rate * 0.95) break;
    best = rate;
  }
  return { best, steps };
}

export async function measureTunnel(bridge, log) {
  const direct = `${HOME_ADDRESS}:${HOME_KNX_PORT}`;
  const bridged = `127.0.0.1:${await localServerPort(bridge)}`;
  log(`tunnel: direct ${direct}, through the application ${bridged}`);
  const rttDirect = await tunnelRTT('rtt', '--target', direct, '--count', '2000');
  const rttBridge = await tunnelRTT('rtt', '--target', bridged, '--count', '2000');
  log(`rtt direct ${JSON.stringify(rttDirect)}\nrtt bridge ${JSON.stringify(rttBridge)}`);
  const rateDirect = await zeroLossRate(direct);
  const rateBridge = await zeroLossRate(bridged);
  log(`rate direct ${JSON.stringify(rateDirect.steps)}\nrate bridge ${JSON.stringify(rateBridge.steps)}`);
  return [
    row('tunnel round trip, median (µs)', rttBridge.median_us, {
      peer: rttDirect.median_us, target: (peer) => 3 * peer, digits: 0, note: '≤ 3 × direct knxd',
    }),
    row('tunnel round trip, p90 (µs)', rttBridge.p90_us, { peer: rttDirect.p90_us, digits: 0, note: 'information' }),
    row('tunnel round trip, p99 (ms)', rttBridge.p99_us / 1000, { target: 2, unit: 'ms', digits: 3 }),
    row('tunnel round trip, max (ms)', rttBridge.max_us / 1000, { peer: rttDirect.max_us / 1000, digits: 3, note: 'information' }),
    row('zero-loss tunnelling rate (frames/s)', rateBridge.best, {
      peer: rateDirect.best, target: 5000, kind: 'min', unit: 'frames/s', digits: 0,
    }),
  ];
}
