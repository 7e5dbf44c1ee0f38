// Child processes of a test: output into files of the test's folder, stopped at the end.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export class Processes {
  constructor(dir) {
    this.dir = dir;
    this.children = [];
  }

  start(name, command, args, options = {}) {
    const log = path.join(this.dir, `${name}.log`);
    const out = fs.openSync(log, 'a');
    const child = spawn(command, args, {
      stdio: ['ignore', out, out],
      env: { ...process.env, ...(options.env ?? {}) },
      cwd: options.cwd ?? this.dir,
    });
    fs.closeSync(out);
    const entry = { name, child, log, exited: null };
    entry.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => resolve({ code, signal }));
      child.on('error', (error) => resolve({ code: null, signal: null, error }));
    });
    this.children.push(entry);
    return entry;
  }

  // Runs a command to its end; resolves with its exit code and output.
  run(command, args, options = {}) {
    return new Promise((resolve) => {
      const child = spawn(command, args, {
        env: { ...process.env, ...(options.env ?? {}) },
        cwd: options.cwd ?? this.dir,
      });
      let output = '';
      child.stdout.on('data', (d) => (output += d));
      child.stderr.on('data', (d) => (output += d));
      const timer = setTimeout(() => child.kill('SIGKILL'), options.timeoutMs ?? 30000);
      child.on('exit', (code) => {
        clearTimeout(timer);
        resolve({ code, output });
      });
      child.on('error', (error) => {
        clearTimeout(timer);
        resolve({ code: null, output: String(error) });
      });
    });
  }

  async stop(entry, timeoutMs = 10000) {
    if (entry.child.exitCode !== null || entry.child.signalCode !== null) return entry.exited;
    entry.child.kill('SIGTERM');
    const timer = setTimeout(() => entry.child.kill('SIGKILL'), timeoutMs);
    const result = await entry.exited;
    clearTimeout(timer);
    return result;
  }

  async stopAll() {
    await Promise.all([...this.children].reverse().map((entry) => this.stop(entry)));
  }

  logs() {
    return this.children
      .map((e) => `----- ${e.name} -----\n${readOr(e.log, '')}`)
      .join('\n');
  }
}

export function readOr(file, fallback) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return fallback;
  }
}

// Polls check until it gives something truthy. timeoutMs only bounds a failure: a loaded machine
// running the sanitizer builds can take seconds for what takes milliseconds on a quiet one.
export async function eventually(check, { timeoutMs = 30000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() >= deadline) {
      throw new Error(`timed out waiting for ${what} (last: ${describe(last)})`);
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

function describe(value) {
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}
