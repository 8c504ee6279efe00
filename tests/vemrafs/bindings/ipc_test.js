// The module's codecs against a running daemon over its loopback IPC
// websocket, as the desktop application talks to it: the daemon serves
// drive 3 of the test server, mounted; the test registers as a host, runs
// commands as remote procedure calls, reads the status records, and
// follows events through listeners.
//
// Every wait polls for what it expects up to a generous limit and reports
// what it saw; answers are matched by request id and events by listener
// id, so no two deliveries have to arrive in a set order.
'use strict';

const test = require('node:test');
const assert = require('assert');
const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const WebSocket = require('ws');
const { Fixture, loadModule, waitFor, isAlive } = require('./fixture');

const addon = loadModule();
const { Message, MountState, NetworkState, BasicNetworkState, Event, Blob } = addon;

const DRIVE = 3;
const CHUNK = 8388608;
// How long the daemon may take to answer, commit or report on a loaded
// machine.
const ANSWER_LIMIT_MS = Number(process.env.VEMRAFS_ADDON_STARTUP_LIMIT_MS || 90000);
// A write the daemon commits on its own schedule.
const COMMIT_LIMIT_MS = 2 * ANSWER_LIMIT_MS;
// The storage stall: long enough to be seen, short enough that the read
// finishes by itself.
const STALL_MS = 15000;
const BIG_FILE_SIZE = 3 * 1024 * 1024 + 17;

// One IPC connection: every message received is decoded and kept until a
// wait takes it.
class IpcClient {
  constructor(url) {
    this.socket = new WebSocket(url, Message.PROTOCOL);
    this.socket.binaryType = 'arraybuffer';
    this.received = [];
    this.errors = [];
    this.nextRequestId = 1;
    this.socket.on('message', (data) => {
      try {
        this.received.push(Message.read(new Uint8Array(data)));
      } catch (err) {
        this.errors.push(err);
      }
    });
    this.socket.on('error', (err) => this.errors.push(err));
  }

  async open() {
    await waitFor(() => {
      if (this.errors.length) throw this.errors[0];
      return this.socket.readyState === WebSocket.OPEN;
    }, 'the IPC websocket did not open', ANSWER_LIMIT_MS);
    assert.strictEqual(this.socket.protocol, Message.PROTOCOL);
  }

  send(bytes) {
    this.socket.send(bytes);
  }

  // Takes the first kept message that match() accepts, waiting for it.
  async take(match, what, limitMs = ANSWER_LIMIT_MS) {
    try {
      return await waitFor(() => {
        if (this.errors.length) throw this.errors[0];
        const index = this.received.findIndex(match);
        if (index < 0) return null;
        return this.received.splice(index, 1)[0];
      }, what, limitMs);
    } catch (err) {
      err.message += `; received meanwhile: ${JSON.stringify(this.received.map(summary))}`;
      throw err;
    }
  }

  // Runs argv as a remote procedure call; its answer.
  async call(argv) {
    const requestId = this.nextRequestId++;
    this.send(Message.writeRemoteProcedureCall(requestId, argv));
    return this.take((m) => m.type === Message.TYPE_IPC_RPC_RES && m.request_id === requestId, `no answer to ${argv.join(' ')}`);
  }

  async callOk(argv) {
    const answer = await this.call(argv);
    assert.strictEqual(answer.code, 0, `${argv.join(' ')}: ${summary(answer).payload}`);
    return answer;
  }

  event(listenerId, match, what, limitMs = ANSWER_LIMIT_MS) {
    return this.take((m) => m.type === Message.TYPE_IPC_EVENT && m.listener_id === listenerId && match(m), what, limitMs);
  }

  close() {
    this.socket.terminate();
  }
}

function summary(message) {
  if (message.payload instanceof Uint8Array) return { ...message, payload: `<${message.payload.length} bytes>` };
  return message;
}

function md5Chunks(bytes) {
  const ids = [];
  for (let at = 0; at < bytes.length; at += CHUNK) {
    ids.push(crypto.createHash('md5').update(bytes.subarray(at, at + CHUNK)).digest('hex'));
  }
  return ids;
}

async function post(url, body) {
  const response = await fetch(url, { method: body === undefined ? 'DELETE' : 'POST', body: body && JSON.stringify(body) });
  assert.strictEqual(response.status, 200, `${url}: ${await response.text()}`);
}

let fixture;
let db;
let origin;
let mountPoint;
let client;
const bigFile = crypto.randomBytes(BIG_FILE_SIZE);

test.before(async () => {
  fixture = new Fixture();
});
test.after(async () => {
  if (client) client.close();
  await fixture.cleanup();
});

test('a host registers and runs commands over the IPC websocket', async (t) => {
  if (!fixture.requireFuse(t)) return;
  // Drive 3 of the test server holds one file the daemon has not cached.
  const source = fixture.path('source');
  fs.mkdirSync(source);
  fs.writeFileSync(path.join(source, 'big.bin'), bigFile);
  const serverRoot = fixture.path('server');
  const imported = childProcess.spawnSync(
    process.env.VEMRAFS_TEST_SERVER_BIN,
    ['import', '--root', serverRoot, 'http://127.0.0.1:1/e2e/Drive', source],
    { encoding: 'utf8' },
  );
  assert.strictEqual(imported.status, 0, imported.stdout + imported.stderr);
  origin = await fixture.startServer(serverRoot);
  db = fixture.createDatabase({ drive: DRIVE, remote: `${origin}/e2e/Drive`, user: 'e2e@example.com' });
  const daemonPid = await fixture.startDaemon(db);
  await waitFor(() => fixture.run(db, 'fs:lookup', String(DRIVE), '/big.bin').status === 0, 'the drive did not sync');
  mountPoint = fixture.mount(db, DRIVE, 'Drive', fixture.path('base'));

  // The desktop application finds the daemon's port in the database.
  const driveDb = new addon.DriveDB();
  driveDb.open(db);
  const globals = driveDb.getGlobals();
  driveDb.close();
  assert.strictEqual(globals.ipc_subprotocol, Message.PROTOCOL);
  client = new IpcClient(`ws://127.0.0.1:${globals.ipc_port}`);
  await client.open();

  client.send(Message.writeIPCHostRegister('test'));
  assert.deepStrictEqual(await client.take((m) => m.type === Message.TYPE_IPC_HOST_ACCEPTED, 'no host acceptance'), { type: 193 });

  const mountAnswer = await client.callOk(['status:mount']);
  assert.strictEqual(mountAnswer.request_id, 1);
  assert.ok(mountAnswer.payload instanceof Uint8Array);
  const mounts = MountState.read(mountAnswer.payload);
  const mine = mounts.find((m) => m.drive_number === DRIVE);
  assert.ok(mine, JSON.stringify(mounts));
  assert.strictEqual(mine.status, MountState.MOUNTED);
  assert.strictEqual(mine.mount_path, mountPoint);
  assert.ok(mine.root_ino > 0);
  assert.ok(Array.isArray(mine.handles));

  const status = await client.callOk(['status']);
  // The process id first, then a line per drive.
  assert.strictEqual(typeof status.payload, 'string');
  assert.strictEqual(status.payload.split('\n')[0], `PID: ${daemonPid}`);

  const init = await client.call(['init']);
  assert.deepStrictEqual(
    { code: init.code, payload: init.payload },
    { code: 1, payload: 'Command should not be invoked as a remote procedure call' },
  );
});

test('a cache watch reports the watched inode with its counters', async (t) => {
  if (!client) return t.skip('no daemon');
  const lookup = fixture.runOk(db, 'fs:lookup', String(DRIVE), '/big.bin').trim().split('\n').pop();
  const ino = Number(lookup.split(' ')[0]);
  assert.ok(ino > 0, lookup);
  client.send(Message.writeIPCEventAddListener(Event.CACHE_WATCH_UPDATE, 11));
  await client.callOk(['cache:watch', '--parameter', '5', String(ino)]);
  const update = await client.event(11, (m) => m.payload && m.payload.info.some((i) => i.ino === ino), 'no cache watch update');
  assert.strictEqual(update.event_type, Event.CACHE_WATCH_UPDATE);
  assert.strictEqual(update.payload.parameter, 5);
  assert.strictEqual(update.payload.size, 16 + 112 * update.payload.info.length);
  const info = update.payload.info.find((i) => i.ino === ino);
  assert.deepStrictEqual(Object.keys(info), ['ino', 'pin_state', 'stats']);
  assert.deepStrictEqual(Object.keys(info.stats), [
    'pinned_file_count',
    'pinned_file_size',
    'pinned_bytes_on_disk',
    'cached_file_count',
    'cached_file_size',
    'cached_bytes_on_disk',
  ]);
  await client.callOk(['cache:watch', '--parameter', '5']);
  client.send(Message.writeIPCEventRemoveListener(11));
});

test('a commit brings the head event to a listener whose id is read back signed', async (t) => {
  if (!client) return t.skip('no daemon');
  client.send(Message.writeIPCEventAddListener(Event.LOCAL_HEAD_COMMIT, 3000000000));
  // The listener is in place once a later call has been answered.
  await client.callOk(['status']);
  fs.writeFileSync(path.join(mountPoint, 'committed.txt'), 'committed by the daemon\n');
  const event = await client.event(-1294967296, () => true, 'no commit event', COMMIT_LIMIT_MS);
  // The daemon's own 40-byte payload has no script shape.
  assert.deepStrictEqual(event, { type: 198, listener_id: -1294967296, event_type: Event.LOCAL_HEAD_COMMIT, payload: null });
  client.send(Message.writeIPCEventRemoveListener(3000000000));
});

test('the network status shows a download while storage stalls', async (t) => {
  if (!client) return t.skip('no daemon');
  await post(`${origin}/_control/faults`, { route: 'storage_get', action: 'stall', delay_ms: STALL_MS, count: -1 });
  const reader = childProcess.spawn('cat', [path.join(mountPoint, 'big.bin')], { stdio: ['ignore', 'ignore', 'ignore'] });
  fixture.recordChild(reader);
  try {
    const blobId = Blob.computeFinishedBlobId(BIG_FILE_SIZE, md5Chunks(bigFile));
    let seen = null;
    const state = await waitFor(async () => {
      const answer = await client.callOk(['status:network']);
      seen = NetworkState.read(answer.payload);
      return seen.resource_requests.some((r) => r.drive_num === DRIVE) ? seen : null;
    }, 'no download in the network status').catch((err) => {
      err.message += `: ${JSON.stringify(seen)}`;
      throw err;
    });
    const connection = state.drive_connections.find((c) => c.drive_number === DRIVE);
    assert.ok(connection, JSON.stringify(state.drive_connections));
    assert.strictEqual(connection.remote_uri, `${origin}/e2e/Drive`);
    assert.strictEqual(connection.error_message, null);
    const download = state.resource_requests.find((r) => r.drive_num === DRIVE);
    assert.strictEqual(download.blob_id, blobId);
    assert.ok(download.url.length > 0);
    assert.deepStrictEqual(state.read_requests, []);
    assert.deepStrictEqual(state.range_requests, []);

    // The daemon's own records, cut by one byte or read as the other kind.
    const networkBytes = (await client.callOk(['status:network'])).payload;
    const mountBytes = (await client.callOk(['status:mount'])).payload;
    assert.throws(() => NetworkState.read(networkBytes.subarray(0, networkBytes.length - 1)), { message: 'Invalid data' });
    assert.throws(() => MountState.read(mountBytes.subarray(0, mountBytes.length - 1)), { message: 'Invalid data' });
    assert.throws(() => MountState.read(networkBytes), { message: 'Invalid data' });

    const basic = BasicNetworkState.read((await client.callOk(['status:network', '--basic'])).payload);
    assert.deepStrictEqual(Object.keys(basic), ['__size__', 'transfers']);
    assert.ok(Array.isArray(basic.transfers));
  } finally {
    await post(`${origin}/_control/faults`);
    // The stalled read ends by itself once the pause is over.
    await waitFor(() => !isAlive(reader.pid), 'the stalled read did not end');
  }
});

test('mount events reach a listener until it is removed', async (t) => {
  if (!client) return t.skip('no daemon');
  client.send(Message.writeIPCEventAddListener(Event.MOUNT_STATE_CHANGE, 7));
  await client.callOk(['status']);
  const unmount = await client.call(['unmount', String(DRIVE)]);
  assert.strictEqual(unmount.code, 0, JSON.stringify(summary(unmount)));
  const event = await client.event(7, (m) => m.payload && m.payload.status === MountState.UNMOUNTED, 'no unmount event');
  assert.strictEqual(event.event_type, Event.MOUNT_STATE_CHANGE);
  assert.strictEqual(event.payload.drive_number, DRIVE);
  // With no mount left the daemon answers with its placeholder entry.
  await waitFor(async () => {
    const mounts = MountState.read((await client.callOk(['status:mount'])).payload);
    return mounts.every((m) => m.status === MountState.UNMOUNTED && m.drive_number === 0 && m.mount_path === '');
  }, 'the drive is still listed as mounted');

  client.send(Message.writeIPCEventRemoveListener(7));
  // A second listener shows when the events of the next mount have gone out.
  client.send(Message.writeIPCEventAddListener(Event.MOUNT_STATE_CHANGE, 8));
  await client.callOk(['status']);
  client.received = client.received.filter((m) => m.listener_id !== 7);
  fixture.mount(db, DRIVE, 'Drive', fixture.path('base'));
  await client.event(8, (m) => m.payload && m.payload.status === MountState.MOUNTED, 'no mount event for the second listener');
  await client.callOk(['status']);
  assert.deepStrictEqual(client.received.filter((m) => m.listener_id === 7), []);
});
