// The message codecs without a daemon: decoding hand-built IPC messages
// (answers, events and their payloads), the fields each writer stores, the
// usage errors, and blob updates between drafts.
'use strict';

const test = require('node:test');
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const { loadModule } = require('./fixture');
const { RecordBytes } = require('./record_bytes');

const addon = loadModule();
const { Message, Blob, Event } = addon;

const CHUNK = 8388608;
const BLOB_ID = `main-1000-${'ab'.repeat(32)}`;

function chunkId(n) {
  return crypto.createHash('md5').update(`chunk ${n}`).digest('hex');
}

function view(bytes) {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

function textAt(bytes, field) {
  const v = view(bytes);
  const count = v.getUint32(field, true);
  const start = field + 4 + v.getInt32(field + 4, true);
  return Buffer.from(bytes.buffer, bytes.byteOffset + start, count).toString('utf8');
}

function throwsText(fn, text, what = text) {
  assert.throws(fn, (err) => err instanceof Error && err.message === text, what);
}

// A type-198 message carrying payload (bytes) for event_type.
function eventMessage(eventType, listenerId, payload) {
  const r = new RecordBytes();
  const at = r.alloc(20);
  r.u8(at + 4, eventType);
  r.i32(at + 8, listenerId);
  const target = r.alloc(payload.length, 8);
  new Uint8Array(r.view.buffer, target, payload.length).set(payload);
  r.array(at + 12, payload.length, target);
  r.u32(at, 198 | (r.end << 8));
  return r.bytes();
}

// A type-195 answer.
function rpcAnswer(requestId, code, binary, payload) {
  const r = new RecordBytes();
  const at = r.alloc(24);
  r.u32(at + 4, requestId);
  r.i32(at + 8, code);
  r.u8(at + 12, binary);
  const target = r.alloc(payload.length, 1);
  new Uint8Array(r.view.buffer, target, payload.length).set(payload);
  r.array(at + 16, payload.length, target);
  r.u32(at, 195 | (r.end << 8));
  return r.bytes();
}

// A cache-watch payload with one inode entry.
function cacheWatchPayload() {
  const r = new RecordBytes();
  const at = r.alloc(16);
  r.i32(at, -5);
  const entry = r.alloc(112);
  r.u64(entry, 77);
  r.u8(entry + 8, 1);
  for (let i = 0; i < 12; i++) r.u64(entry + 16 + 8 * i, 1000 + i);
  r.array(at + 8, 1, entry);
  r.u32(at + 4, r.end);
  return r.bytes();
}

function unsafeNamePayload() {
  const r = new RecordBytes();
  const at = r.alloc(32);
  r.u32(at + 4, 3);
  r.text(at + 8, 'mkdir');
  r.text(at + 16, 'a:b');
  r.text(at + 24, 'dir/sub');
  r.u32(at, r.end);
  return r.bytes();
}

test('read decodes IPC answers and events', () => {
  assert.deepStrictEqual(Message.read(Message.writeIPCEventAddListener(2, 7)), { type: 196 });
  assert.deepStrictEqual(Message.read(new Uint8Array([193, 4, 0, 0])), { type: 193 });
  assert.deepStrictEqual(Message.read(Message.writeIPCEventRemoveListener(7)), { type: 197 });

  // Answers: an empty payload is null whatever the binary flag.
  const answers = [
    [rpcAnswer(1, 0, 0, Buffer.alloc(0)), null],
    [rpcAnswer(1, 0, 1, Buffer.alloc(0)), null],
    [rpcAnswer(2, -3, 0, Buffer.from('PID: 12')), 'PID: 12'],
    [rpcAnswer(4294967295, 1, 1, Buffer.from([0, 1, 2])), new Uint8Array([0, 1, 2])],
  ];
  for (const [bytes, payload] of answers) {
    const message = Message.read(bytes);
    const v = view(bytes);
    assert.deepStrictEqual(message, { type: 195, request_id: v.getUint32(4, true), code: v.getInt32(8, true), payload });
  }

  const mountEvent = Buffer.alloc(8);
  mountEvent.writeUInt32LE(3, 0);
  mountEvent[4] = addon.MountState.UNMOUNTED;
  const drive = Buffer.alloc(4);
  drive.writeUInt32LE(3, 0);
  const events = [
    [Event.MOUNT_STATE_CHANGE, mountEvent, { drive_number: 3, status: 4 }],
    [Event.DRIVE_CONN_STATE_CHANGE, mountEvent, { drive_number: 3, status: 4 }],
    [Event.LOCAL_PATCH_CHANGE, drive, { drive_number: 3 }],
    [Event.LOCAL_HEAD_COMMIT, drive, { drive_number: 3 }],
    // The daemon's own 40-byte commit payload has no script shape.
    [Event.LOCAL_HEAD_COMMIT, Buffer.alloc(40), null],
    [Event.TRANSFERS_CHANGE, Buffer.from([3]), { origin: 3 }],
    [Event.TRANSFERS_CHANGE, Buffer.from([3, 0]), null],
    [Event.MOUNT_STATE_CHANGE, drive, null],
    [Event.DRIVE_CONN_PEER_CHANGE, drive, null],
    [22, mountEvent, null],
    [0, drive, null],
    [24, drive, null],
    [
      Event.CACHE_WATCH_UPDATE,
      cacheWatchPayload(),
      {
        parameter: -5,
        size: 128,
        info: [
          {
            ino: 77,
            pin_state: 1,
            stats: {
              pinned_file_count: 1000,
              pinned_file_size: 1001,
              pinned_bytes_on_disk: 1002,
              cached_file_count: 1003,
              cached_file_size: 1004,
              cached_bytes_on_disk: 1005,
            },
          },
        ],
      },
    ],
    [Event.UNSAFE_NAME_WARNING, unsafeNamePayload(), { drive_number: 3, op: 'mkdir', basename: 'a:b', parent_path: 'dir/sub' }],
  ];
  for (const [eventType, payload, expected] of events) {
    const message = Message.read(eventMessage(eventType, 7, payload));
    assert.deepStrictEqual(message, { type: 198, listener_id: 7, event_type: eventType, payload: expected }, `event ${eventType}`);
  }
  // The listener id is read signed.
  assert.strictEqual(Message.read(eventMessage(2, 3000000000 | 0, mountEvent)).listener_id, -1294967296);

  // A cache-watch or unsafe-name payload that is no valid record fails the
  // whole read.
  const corrupt = cacheWatchPayload();
  view(corrupt).setUint32(8, 1000, true);
  throwsText(() => Message.read(eventMessage(Event.CACHE_WATCH_UPDATE, 7, corrupt)), 'Received invalid data');
  throwsText(() => Message.read(eventMessage(Event.UNSAFE_NAME_WARNING, 7, Buffer.alloc(8))), 'Received invalid data');
});

test('read refuses drive messages and broken bytes', () => {
  throwsText(() => Message.read(Message.writeBlobClose(BLOB_ID)), 'Invalid data');
  throwsText(() => Message.read(Message.writeBlobOpen(BLOB_ID)), 'Invalid data');
  throwsText(() => Message.read(new Uint8Array(0)), 'Invalid data');
  throwsText(() => Message.read(new Uint8Array([193, 5, 0, 0, 0])), 'Invalid data');
  const cut = eventMessage(2, 7, Buffer.alloc(8));
  throwsText(() => Message.read(cut.subarray(0, cut.length - 1)), 'Invalid data');
  throwsText(() => Message.read(crypto.randomBytes(64)), 'Invalid data');
  throwsText(() => Message.read(), 'Expects 1 argument: typed array');
  throwsText(() => Message.read([193, 4, 0, 0]), 'Expects 1 argument: typed array');
  throwsText(() => Message.read(cut, cut), 'Expects 1 argument: typed array');
});

test('the IPC writers store their fields modulo 2^32', () => {
  const register = Message.writeIPCHostRegister('test');
  assert.strictEqual(register[0], 192);
  assert.strictEqual(textAt(register, 4), 'test');
  assert.strictEqual(textAt(register, 12), fs.realpathSync(process.execPath));

  const call = Message.writeRemoteProcedureCall(4294967296, []);
  assert.strictEqual(call[0], 194);
  assert.strictEqual(view(call).getUint32(4, true), 0);
  assert.strictEqual(view(call).getUint32(8, true), 0);
  const status = Message.writeRemoteProcedureCall(-1, ['status:mount', '--x']);
  assert.strictEqual(view(status).getUint32(4, true), 4294967295);
  assert.strictEqual(view(status).getUint32(8, true), 2);

  const listener = Message.writeIPCEventAddListener(277, -1);
  assert.strictEqual(listener[0], 196);
  assert.strictEqual(listener[4], 21);
  assert.strictEqual(view(listener).getUint32(8, true), 4294967295);
  assert.strictEqual(view(listener).getUint32(12, true), 0);
  const filtered = Message.writeIPCEventAddListener(21, 3000000000, new Uint8Array([1, 2, 3]));
  assert.strictEqual(view(filtered).getInt32(8, true), -1294967296);
  assert.strictEqual(view(filtered).getUint32(12, true), 3);

  const remove = Message.writeIPCEventRemoveListener(4294967295);
  assert.strictEqual(remove.length, 8);
  assert.strictEqual(view(remove).getInt32(4, true), -1);
});

test('the drive writers build the messages the drive protocol takes', () => {
  const open = Message.writeBlobOpen(BLOB_ID);
  assert.strictEqual(open.length, 56);
  assert.strictEqual(open[0], 8);
  assert.strictEqual(Message.writeBlobOpen(BLOB_ID, [1, 2, 3]).length, 56);
  const draft = Blob.write({ flags: Blob.FLAG_FROZEN, file_size: CHUNK, chunk_ids: [chunkId(1)], chunk_is_uploaded: [true] });
  const withDraft = Message.writeBlobOpen(BLOB_ID, draft, 'surplus');
  assert.strictEqual(withDraft.length, 56 + draft.length);
  // The draft is copied at the first 8-byte boundary behind the fixed part.
  assert.deepStrictEqual(withDraft.subarray(56), draft);
  throwsText(() => Message.writeBlobOpen(BLOB_ID, new Uint8Array(40)), 'Invalid data');

  const close = Message.writeBlobClose(BLOB_ID, 'surplus');
  assert.strictEqual(close.length, 48);
  assert.strictEqual(close[0], 11);

  const first = Message.writeRequestObjects('12'.repeat(32));
  const second = Message.writeRequestObjects('12'.repeat(32));
  assert.strictEqual(first[0], 6);
  const tags = [view(first).getUint32(4, true), view(second).getUint32(4, true)];
  for (const tag of tags) assert.ok(tag & 0x80000000, tag.toString(16));
  assert.notStrictEqual(tags[0], tags[1]);

  const machine = 'cd'.repeat(32);
  const connect = Message.writeConnect(['token-a', 'token-b'], machine, 'desk', 'agent/1');
  assert.strictEqual(connect[0], 1);
  assert.strictEqual(view(connect).getUint32(4, true), 2);
  assert.strictEqual(Buffer.from(connect.subarray(12, 44)).toString('hex'), machine);
  assert.strictEqual(textAt(connect, 44), 'desk');
  assert.strictEqual(textAt(connect, 52), 'agent/1');
  assert.strictEqual(view(connect).getUint32(60, true), 0);
  assert.strictEqual(Message.writeConnect([], machine, '', '')[0], 1);
});

test('the writers throw their usage texts', () => {
  const machine = 'cd'.repeat(32);
  const usage = {
    connect:
      'Message.writeConnect() expects 4 arguments: tokens (string[]), machine_id (string), machine_description (string), user_agent (string)',
    rpc: 'Message.writeRemoteProcedureCall() expects 2 arguments: request_id (number), argv (string[])',
    register: 'Message.writeIPCHostRegister() expects one argument: host_name (string)',
    add: 'writeIPCEventAddListener() expects 2-3 arguments: event_type (number), listener_id (number), optional parameter (Uint8Array)',
    remove: 'writeIPCEventRemoveListener() expects one argument: listener_id (number)',
    objects: 'Message.writeReqObjects() expects one argument: want (string)',
    objectId: 'Message.writeReqObjects() invalid object id: want',
    open: 'Message.writeBlobOpen() expects at least one argument: blob_id (string)',
    update: 'Message.writeBlobUpdate() expects 3 arguments: blob_id (string), blob_old (Uint8Array), blob_new (Uint8Array)',
    close: 'Message.writeBlobClose() expects one argument: blob_id (string)',
    apply: 'Message.applyBlobUpdate() expects 2 arguments: blob_old (Uint8Array), message_blob_update (Uint8Array)',
  };
  const draft = Blob.write({ file_size: 0, chunk_ids: [], chunk_is_uploaded: [] });
  const cases = [
    [usage.connect, () => Message.writeConnect([], machine, '')],
    [usage.connect, () => Message.writeConnect([1], machine, '', '')],
    [usage.connect, () => Message.writeConnect([], 'xyz', '', '')],
    [usage.connect, () => Message.writeConnect([], machine, 1, '')],
    [usage.rpc, () => Message.writeRemoteProcedureCall(1)],
    [usage.rpc, () => Message.writeRemoteProcedureCall(1, ['a', 2])],
    [usage.rpc, () => Message.writeRemoteProcedureCall('1', [])],
    [usage.rpc, () => Message.writeRemoteProcedureCall(1, [], 'extra')],
    [usage.register, () => Message.writeIPCHostRegister()],
    [usage.register, () => Message.writeIPCHostRegister('a', 'b')],
    [usage.add, () => Message.writeIPCEventAddListener(2)],
    [usage.add, () => Message.writeIPCEventAddListener(2, '7')],
    [usage.add, () => Message.writeIPCEventAddListener(2, 7, [1])],
    [usage.add, () => Message.writeIPCEventAddListener(2, 7, new Uint8Array(1), 4)],
    [usage.remove, () => Message.writeIPCEventRemoveListener()],
    [usage.remove, () => Message.writeIPCEventRemoveListener('7')],
    [usage.objects, () => Message.writeRequestObjects(1)],
    [usage.objects, () => Message.writeRequestObjects('12'.repeat(32), 'extra')],
    [usage.objectId, () => Message.writeRequestObjects('12')],
    [usage.open, () => Message.writeBlobOpen()],
    [usage.open, () => Message.writeBlobOpen('main-1')],
    [usage.update, () => Message.writeBlobUpdate(BLOB_ID, draft)],
    [usage.update, () => Message.writeBlobUpdate(BLOB_ID, draft, [1])],
    [usage.close, () => Message.writeBlobClose(5)],
    [usage.apply, () => Message.applyBlobUpdate(draft)],
    [usage.apply, () => Message.applyBlobUpdate([1], draft)],
  ];
  for (const [text, fn] of cases) throwsText(fn, text, `${fn}`);
});

test('blob updates lead from one draft to the next', () => {
  const old = { flags: Blob.FLAG_LOCAL, file_size: CHUNK + 1, chunk_ids: [chunkId(1), null], chunk_is_uploaded: [true, false] };
  const next = {
    flags: Blob.FLAG_FROZEN,
    file_size: 2 * CHUNK + 5,
    chunk_ids: [chunkId(1), chunkId(2), chunkId(3)],
    chunk_is_uploaded: [true, true, false],
  };
  const oldBytes = Blob.write(old);
  const update = Message.writeBlobUpdate(BLOB_ID, oldBytes, Blob.write(next), 'surplus');
  assert.strictEqual(update[0], 10);
  assert.ok(update.length > 80);
  const applied = Blob.read(Message.applyBlobUpdate(oldBytes, update));
  // FLAG_LOCAL stays with the local copy.
  assert.strictEqual(applied.flags, Blob.FLAG_FROZEN | Blob.FLAG_LOCAL);
  assert.deepStrictEqual({ ...applied, flags: next.flags, __size__: undefined }, { ...next, __size__: undefined });

  // A finished draft names its blob.
  const finishedId = Blob.computeFinishedBlobId(next.file_size, next.chunk_ids);
  const finished = { flags: Blob.FLAG_FINISHED | Blob.FLAG_FROZEN, file_size: next.file_size, finished_blob_id: finishedId };
  const finishing = Message.writeBlobUpdate(BLOB_ID, oldBytes, Blob.write(finished));
  const done = Blob.read(Message.applyBlobUpdate(oldBytes, finishing));
  assert.strictEqual(done.finished_blob_id, finishedId);
  assert.strictEqual(done.flags, finished.flags | Blob.FLAG_LOCAL);

  // Nothing to send: equal drafts, and drafts that differ only in size.
  assert.strictEqual(Message.writeBlobUpdate(BLOB_ID, oldBytes, oldBytes), null);
  const resized = Blob.write({ ...old, file_size: CHUNK + 100 });
  assert.strictEqual(Message.writeBlobUpdate(BLOB_ID, oldBytes, resized), null);
});

test('blob update functions refuse bytes that are not such records, and the process goes on', () => {
  const old = Blob.write({ file_size: CHUNK, chunk_ids: [chunkId(1)], chunk_is_uploaded: [false] });
  const next = Blob.write({ file_size: CHUNK, chunk_ids: [chunkId(2)], chunk_is_uploaded: [true] });
  const update = Message.writeBlobUpdate(BLOB_ID, old, next);
  const finishedId = `main-${CHUNK}-${'ef'.repeat(32)}`;
  const finished = Blob.write({ flags: Blob.FLAG_FINISHED, file_size: CHUNK, finished_blob_id: finishedId });
  // A finished draft whose id pointer is cleared: no longer a valid draft.
  const withoutId = new Uint8Array(finished);
  view(withoutId).setInt32(28, 0, true);
  const random = crypto.randomBytes(96);
  const cases = [
    ['a finished old draft', () => Message.applyBlobUpdate(finished, update)],
    ['a finished new draft without id', () => Message.writeBlobUpdate(BLOB_ID, old, withoutId)],
    ['random bytes as the new draft', () => Message.writeBlobUpdate(BLOB_ID, old, random)],
    ['random bytes as the old draft', () => Message.writeBlobUpdate(BLOB_ID, random, next)],
    ['random bytes as the update', () => Message.applyBlobUpdate(old, random)],
    ['a blob close as the update', () => Message.applyBlobUpdate(old, Message.writeBlobClose(BLOB_ID))],
    ['an update cut short', () => Message.applyBlobUpdate(old, update.subarray(0, update.length - 1))],
    ['a draft as the update', () => Message.applyBlobUpdate(old, next)],
  ];
  for (const [what, fn] of cases) throwsText(fn, 'Invalid data', what);
  assert.deepStrictEqual(Blob.read(Message.applyBlobUpdate(old, update)).chunk_ids, [chunkId(2)]);
});
