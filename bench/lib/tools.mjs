// Runs the measuring binaries and reads their JSON.
import { execFile } from 'node:child_process';

export function runJSON(command, args, { timeoutMs = 120000 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { timeout: timeoutMs, maxBuffer: 64 << 20 }, (error, stdout, stderr) => {
      if (error) return reject(new Error(`${command} ${args.join(' ')}: ${stderr || error.message}`));
      try {
        resolve(JSON.parse(stdout));
      } catch {
        reject(new Error(`${command}: not JSON: ${stdout.slice(0, 200)}`));
      }
    });
  });
}

export const tunnelRTT = (...args) => runJSON(process.env.TOVRA_TUNNEL_RTT, args);
