// Shared by the browser tests of the stack: the test host process that speaks JSON lines on
// its standard streams, the failure report, and Chromium's flags for this machine.

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export function fail(message) {
  console.error('FAIL: ' + message);
  process.exitCode = 1;
  throw new Error(message);
}

export const chromiumFlags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'];

// The test host (peer_host): commands go in as JSON lines, reports come out as JSON lines.
export class Host {
  constructor(path, args = [], env = process.env) {
    this.proc = spawn(path, args, { stdio: ['pipe', 'pipe', 'inherit'], env });
    this.lines = [];
    this.waiters = [];
    this.exit = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let value;
      try { value = JSON.parse(line); } catch { return; }
      this.lines.push(value);
      for (const w of [...this.waiters]) if (w.match(value)) { w.resolve(value); this.waiters.splice(this.waiters.indexOf(w), 1); }
    });
  }
  send(value) { this.proc.stdin.write(JSON.stringify(value) + '\n'); }
  waitFor(match, ms, what) {
    const found = this.lines.find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { match, resolve };
      this.waiters.push(w);
      setTimeout(() => reject(new Error('host did not report ' + what + ' within ' + ms + ' ms')), ms);
    });
  }
}
