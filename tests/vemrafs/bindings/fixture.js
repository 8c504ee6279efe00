// The shared fixture of the module's tests: a scratch directory, databases
// and daemons brought up with the program's own commands (as
// tests/e2e/mount_lib.sh does), and the loaded module.
//
// Every process it starts is recorded by its id, and `cleanup` ends only
// those; it unmounts only what lies below its scratch directory. Waits poll
// their condition up to a deadline; nothing sleeps for a fixed time in
// place of a condition.
'use strict';

const assert = require('assert');
const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const VEMRAFS_BIN = process.env.VEMRAFS_BIN;
const TEST_SERVER_BIN = process.env.VEMRAFS_TEST_SERVER_BIN;
const NODE_MODULE = process.env.VEMRAFS_NODE_MODULE;

// How long a command, a server or a daemon may take to answer or to start
// on a loaded machine, and how long a stopped process may take to end.
const STARTUP_LIMIT_MS = Number(process.env.VEMRAFS_ADDON_STARTUP_LIMIT_MS || 90000);
const STOP_LIMIT_MS = 15000;
const POLL_MS = 100;

function loadModule() {
  assert.ok(NODE_MODULE, 'VEMRAFS_NODE_MODULE names the built vemrafs.node');
  return require(NODE_MODULE);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls condition() until it gives a true value (returned) or limitMs
// passes (fails with what()).
async function waitFor(condition, what, limitMs = STARTUP_LIMIT_MS) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} within ${limitMs} ms`);
    await sleep(POLL_MS);
  }
}

// True while process pid runs (a zombie has ended).
function isAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/\) [ZX] /.test(stat);
  } catch {
    return false;
  }
}

// Whether FUSE mounts can work here: a reason when they cannot, else null.
function fuseUnavailable() {
  if (process.getuid() !== 0) return 'mount tests need root';
  if (!fs.existsSync('/dev/fuse')) return '/dev/fuse is missing';
  try {
    fs.closeSync(fs.openSync('/dev/fuse', 'r+'));
  } catch (err) {
    return `/dev/fuse cannot be opened: ${err.message}`;
  }
  return null;
}

// The mount points of the system, decoded from /proc/mounts.
function mountPoints() {
  return fs
    .readFileSync('/proc/mounts', 'utf8')
    .split('\n')
    .filter((line) => line)
    .map((line) => line.split(' ')[1].replace(/\\([0-7]{3})/g, (_, octal) => String.fromCharCode(parseInt(octal, 8))));
}

class Fixture {
  constructor() {
    assert.ok(VEMRAFS_BIN, 'VEMRAFS_BIN names the program');
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vemrafs-addon-'));
    // The local services (the relay's socket) of the programs started
    // here: a daemon under test never registers with the relay of a user
    // who runs one on the same machine.
    const runtime = this.path('run');
    fs.mkdirSync(runtime, { mode: 0o700 });
    this.env = { ...process.env, XDG_RUNTIME_DIR: runtime };
    this.pids = [];
    this.count = 0;
  }

  // A new path below the scratch directory.
  path(name) {
    return path.join(this.dir, name);
  }

  // Skips the test (t: its context) when FUSE cannot work here, or fails
  // it with CI=true: CI runs as root where FUSE works, and a skipped mount
  // test there would hide a broken mount. True when the test may go on.
  requireFuse(t) {
    const reason = fuseUnavailable();
    if (!reason) return true;
    if (process.env.CI === 'true') assert.fail(`${reason} (CI=true: mount tests must not be skipped)`);
    t.skip(reason);
    return false;
  }

  // Runs the program on database db with args: {status, output} (standard
  // output and error together).
  run(db, ...args) {
    const result = childProcess.spawnSync(VEMRAFS_BIN, ['-d', db, ...args], {
      env: this.env,
      encoding: 'utf8',
      timeout: STARTUP_LIMIT_MS,
      killSignal: 'SIGKILL',
    });
    if (result.error) throw result.error;
    return { status: result.status, output: result.stdout + result.stderr };
  }

  // As run, and fails unless the program succeeds; its output.
  runOk(db, ...args) {
    const { status, output } = this.run(db, ...args);
    assert.strictEqual(status, 0, `vemrafs ${args.join(' ')} failed (${status}): ${output}`);
    return output;
  }

  // A new database with drive `drive` (default 1): empty, or with
  // {remote, user} connected to that drive on a server.
  createDatabase({ drive = 1, remote, user } = {}) {
    this.count += 1;
    const db = this.path(`db-${this.count}`);
    this.runOk(db, 'init');
    const driveArgs = remote ? ['--remote', remote, '--user', user] : ['--empty'];
    this.runOk(db, 'config:drive', String(drive), '--create', ...driveArgs);
    return db;
  }

  // Starts the test server on a port of its own (root: its drives'
  // directory); the origin it prints.
  async startServer(root = this.path('server')) {
    assert.ok(TEST_SERVER_BIN, 'VEMRAFS_TEST_SERVER_BIN names the test server');
    fs.mkdirSync(root, { recursive: true });
    const child = childProcess.spawn(TEST_SERVER_BIN, ['--root', root, '--port', '0'], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let spawnError = null;
    child.on('error', (err) => {
      spawnError = err;
    });
    this.recordChild(child);
    let output = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      output += text;
    });
    return waitFor(() => {
      const match = /^listening on (\S+)$/m.exec(output);
      if (match) return match[1];
      if (spawnError) throw spawnError;
      if (child.exitCode !== null || child.signalCode !== null) throw new Error(`the test server exited: ${output}`);
      return null;
    }, 'the test server printed no "listening on" line');
  }

  // Starts a daemon on db and waits until `status` answers; its id.
  // inproc: runs `start --inproc` in the background (for the switches
  // that act only there); otherwise `start --use-libfuse` launches it.
  async startDaemon(db, { inproc = false, args = [] } = {}) {
    let pid;
    if (inproc) {
      const child = childProcess.spawn(VEMRAFS_BIN, ['-d', db, 'start', '--inproc', '--use-libfuse', ...args], {
        env: this.env,
        stdio: ['ignore', 'ignore', 'inherit'],
      });
      // A program that cannot be started shows as a daemon that is not
      // alive, below.
      child.on('error', () => {});
      this.recordChild(child);
      pid = child.pid;
    } else {
      const { status, output } = this.run(db, 'start', '--use-libfuse', ...args);
      const match = /^PID: (\d+)$/m.exec(output);
      // Recorded before the status is checked: a daemon that runs after a
      // failed start is still ended.
      if (match) this.pids.push(Number(match[1]));
      assert.strictEqual(status, 0, `start failed: ${output}`);
      assert.ok(match, `start printed no process id: ${output}`);
      pid = Number(match[1]);
    }
    await waitFor(() => {
      if (!isAlive(pid)) throw new Error(`the daemon on ${db} exited before it answered`);
      return this.run(db, 'status').status === 0;
    }, `the daemon on ${db} did not answer`);
    return pid;
  }

  // Mounts drive `drive` of db's daemon as name below base; the mount
  // point the daemon reports.
  mount(db, drive, name, base) {
    fs.mkdirSync(base, { recursive: true });
    const output = this.runOk(db, 'mount', String(drive), name, base);
    assert.match(output, /^Drive (successfully|already) mounted/, output);
    const state = this.runOk(db, 'status:mount');
    const match = /^abs_path: (.+)$/m.exec(state);
    assert.ok(match && mountPoints().includes(match[1]), `nothing is mounted: ${state}`);
    return match[1];
  }

  recordChild(child) {
    if (child.pid) this.pids.push(child.pid);
  }

  // Ends the recorded processes, newest first (SIGTERM, then SIGKILL after
  // STOP_LIMIT_MS), unmounts what is left below the scratch directory and
  // removes it unless something is still mounted there.
  async cleanup() {
    for (const pid of [...this.pids].reverse()) {
      if (!isAlive(pid)) continue;
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        continue;
      }
      try {
        await waitFor(() => !isAlive(pid), 'stopped', STOP_LIMIT_MS);
      } catch {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {}
      }
    }
    const below = mountPoints().filter((point) => point.startsWith(this.dir + '/'));
    for (const point of below.reverse()) {
      childProcess.spawnSync('umount', ['-l', point]);
    }
    if (mountPoints().some((point) => point.startsWith(this.dir + '/'))) {
      process.stderr.write(`left ${this.dir} in place: something is still mounted below it\n`);
    } else {
      fs.rmSync(this.dir, { recursive: true, force: true });
    }
  }
}

module.exports = { Fixture, loadModule, waitFor, isAlive };
