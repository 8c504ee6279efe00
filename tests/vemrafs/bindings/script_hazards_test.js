// The module under callers a desktop application has: worker threads that
// end while the module's promises are pending, script code that the module
// runs in the middle of a call (getters and setters), and values of any
// size. Whatever such a caller does, the process goes on and a call either
// works or throws. The cases that could end the process run in a node
// process of their own.
'use strict';

const test = require('node:test');
const assert = require('assert');
const childProcess = require('child_process');
const fs = require('fs');
const { Fixture, loadModule } = require('./fixture');

const MODULE_PATH = process.env.VEMRAFS_NODE_MODULE;
const { DriveDB, Blob, Message } = loadModule();

// Above what a 24-bit size word can state.
const RECORD_LIMIT = 0xffffff;

let fixture;
let db;
test.before(() => {
  fixture = new Fixture();
  db = fixture.createDatabase();
});
test.after(() => fixture.cleanup());

// Runs script in a new node process with the module as `addon` and the
// database path as `db`: {status, signal, stdout, stderr}.
function runNode(script, { args = [] } = {}) {
  const prelude = `const addon = require(${JSON.stringify(MODULE_PATH)}); const db = ${JSON.stringify(db)};\n`;
  const result = childProcess.spawnSync(process.execPath, [...args, '-e', prelude + script], {
    encoding: 'utf8',
    timeout: 60000,
    killSignal: 'SIGKILL',
  });
  if (result.error) throw result.error;
  return result;
}

function assertEndedCleanly(result, what) {
  const detail = `${what}: status ${result.status}, signal ${result.signal}\n${result.stderr}`;
  assert.strictEqual(result.signal, null, detail);
  assert.strictEqual(result.status, 0, detail);
  assert.doesNotMatch(result.stderr, /terminate called|FATAL ERROR/, detail);
}

test('a worker thread that ends with calls pending leaves the process running', async (t) => {
  // Each call queues work on the pool; enough of them that some are still
  // pending (queued or running) when the worker's environment goes away.
  const calls = {
    createSnapshot: (dir) => `for (let i = 0; i < 16; i++) instance.createSnapshot(${JSON.stringify(dir)} + '/s' + i + '.mdb').catch(() => {});`,
    compareHeads: () => `for (let i = 0; i < 64; i++) addon.model.compareHeads(instance, NONE, NONE).catch(() => {});`,
    computeStorageStats: () => `for (let i = 0; i < 64; i++) addon.model.computeStorageStats(instance, 1).catch(() => {});`,
  };
  // How the worker ends: the script of the main thread and of the worker's
  // last step.
  const endings = {
    'worker.terminate()': { main: `worker.on('message', () => worker.terminate());`, last: `parentPort.postMessage('queued');` },
    'process.exit() in the worker': { main: '', last: 'process.exit(0);' },
    'the main thread exits': { main: `worker.on('message', () => process.exit(0));`, last: `parentPort.postMessage('queued'); setInterval(() => {}, 1000);` },
  };
  for (const [method, call] of Object.entries(calls)) {
    for (const [ending, { main, last }] of Object.entries(endings)) {
      await t.test(`${method}, ${ending}`, () => {
        const dir = fs.mkdtempSync(fixture.path(`${method}-`));
        const workerScript = `
          const { parentPort } = require('worker_threads');
          const addon = require(${JSON.stringify(MODULE_PATH)});
          const NONE = '0'.repeat(64);
          const instance = new addon.DriveDB();
          instance.open(${JSON.stringify(db)});
          ${call(dir)}
          ${last}`;
        const result = runNode(`
          const { Worker } = require('worker_threads');
          const worker = new Worker(${JSON.stringify(workerScript)}, { eval: true });
          worker.on('error', (e) => { console.error('worker error', e); process.exitCode = 3; });
          ${main}`);
        assertEndedCleanly(result, `${method}, ${ending}`);
      });
    }
  }
});

test('script code run by a call cannot open or close the database under it', () => {
  // Setters on Object.prototype run whenever a call builds a result object
  // with that property. Each tries close() (and open()) and notes the
  // refusal; the call then finishes on the open database.
  const result = runNode(`
    const instance = new addon.DriveDB();
    instance.open(db);
    const refusals = [];
    const keys = ['major', '__size__', 'drive_number', 'next_ino', 'machine_id'];
    for (const key of keys) {
      Object.defineProperty(Object.prototype, key, {
        configurable: true,
        set() {
          for (const step of [() => instance.close(), () => instance.open(db)]) {
            try { step(); refusals.push('not refused'); } catch (e) { refusals.push(e.message); }
          }
        },
      });
    }
    const calls = {
      getVersion: () => instance.getVersion(),
      getAllDrives: () => instance.getAllDrives(),
      getGlobals: () => instance.getGlobals(),
    };
    const seen = {};
    for (const [name, call] of Object.entries(calls)) {
      refusals.length = 0;
      call();
      seen[name] = [...new Set(refusals)];
    }
    for (const key of keys) delete Object.prototype[key];
    seen.after = instance.getVersion().major >= 0;
    console.log(JSON.stringify(seen));`);
  assertEndedCleanly(result, 'reentrant close');
  const seen = JSON.parse(result.stdout.trim().split('\n').pop());
  for (const name of ['getVersion', 'getAllDrives', 'getGlobals']) {
    assert.deepStrictEqual(seen[name], [
      'DriveDB.close() failed: a call of the instance is still running',
      'DriveDB.open() failed: a call of the instance is still running',
    ], name);
  }
  assert.strictEqual(seen.after, true);
});

test('a patch keeps its own copy of the bytes a getter detaches later', () => {
  // The attribute's bytes are read first; the getter of a later property
  // moves their buffer away and lets it be collected before the patch is
  // inverted.
  const result = runNode(`
    const bytes = new Uint8Array(64 << 20).fill(0x5a);
    let moved = bytes.buffer;
    const patch = {
      inputs: [{ type: 'NONE' }, { type: 'ROOT' }],
      operations: [{
        input_ref: 1,
        xattrs_to_set: { 'user.kept': [null, bytes] },
        get entries_to_set() {
          moved = structuredClone(moved, { transfer: [moved] });
          moved = null;
          global.gc();
          return {};
        },
      }],
    };
    const inverted = addon.model.patchInvert(patch);
    const [before, after] = inverted.operations[0].xattrs_to_set['user.kept'];
    console.log(JSON.stringify({ detached: bytes.byteLength === 0, after, length: before.length,
                                 all: before.every((b) => b === 0x5a) }));`, { args: ['--expose-gc'] });
  assertEndedCleanly(result, 'detached buffer');
  const seen = JSON.parse(result.stdout.trim().split('\n').pop());
  assert.deepStrictEqual(seen, { detached: true, after: null, length: 64 << 20, all: true });
});

test('values beyond what a record can hold are refused with an error', async (t) => {
  const CHUNK = Blob.CHUNK_SIZE;
  const ID = '0'.repeat(31) + '1';
  // A sparse array of the greatest length an array can have.
  const sparse = [];
  sparse.length = 2 ** 32 - 1;
  const tooManyChunks = 5_000_000;  // the chunk table alone: 20 MB
  const cases = [
    ['Blob.write, a draft whose chunk table is too large',
      () => Blob.write({ file_size: tooManyChunks * CHUNK, chunk_ids: new Array(tooManyChunks).fill(null),
                         chunk_is_uploaded: new Array(tooManyChunks).fill(false) }), /^Blob is too large$/],
    ['Blob.write, sparse arrays of length 2^32 - 1',
      () => Blob.write({ file_size: CHUNK, chunk_ids: sparse, chunk_is_uploaded: sparse }),
      /^Array of 4294967295 elements is longer than a record can hold$/],
    ['Blob.computeFinishedBlobId, 1.1 million chunk ids',
      () => Blob.computeFinishedBlobId(1_100_000 * CHUNK, new Array(1_100_000).fill(ID)), /^Blob is too large$/],
    ['Blob.computeFinishedBlobId, a sparse array of length 2^32 - 1',
      () => Blob.computeFinishedBlobId(CHUNK, sparse),
      /^Array of 4294967295 elements is longer than a record can hold$/],
    ['Message.writeConnect, 1.1 million tokens',
      () => Message.writeConnect(new Array(1_100_000).fill('t'.repeat(16)), '0'.repeat(64), 'desc', 'agent'),
      /^Message is too large$/],
    ['Message.writeIPCHostRegister, a name over 16 MiB',
      () => Message.writeIPCHostRegister('h'.repeat(RECORD_LIMIT + 1)), /^Message is too large$/],
    ['Message.writeRemoteProcedureCall, a word over 16 MiB',
      () => Message.writeRemoteProcedureCall(1, ['status', 'w'.repeat(RECORD_LIMIT + 1)]), /^Message is too large$/],
    ['Message.writeRemoteProcedureCall, a sparse argv',
      () => Message.writeRemoteProcedureCall(1, sparse), /^Array of 4294967295 elements is longer than a record can hold$/],
  ];
  for (const [name, call, error] of cases) {
    await t.test(name, () => {
      assert.throws(call, (thrown) => thrown instanceof Error && error.test(thrown.message));
    });
  }
  await t.test('texts just under the limit still make a message', () => {
    const bytes = Message.writeRemoteProcedureCall(1, ['w'.repeat(RECORD_LIMIT - 4096)]);
    assert.ok(bytes.length > RECORD_LIMIT - 4096 && bytes.length <= RECORD_LIMIT, String(bytes.length));
  });
});

test('a snapshot path with a zero byte is refused, not cut short', async () => {
  const instance = new DriveDB();
  instance.open(db);
  try {
    const dir = fs.mkdtempSync(fixture.path('snapshot-'));
    assert.throws(() => instance.createSnapshot(`${dir}/kept\0.mdb`), {
      message: 'DriveDB.createSnapshot() failed: snapshotFilename holds a zero byte',
    });
    assert.deepStrictEqual(fs.readdirSync(dir), []);
  } finally {
    instance.close();
  }
});

test('typed arrays over a SharedArrayBuffer read like any other', () => {
  const CHUNK = Blob.CHUNK_SIZE;
  const draft = { file_size: 2 * CHUNK + 1, chunk_ids: ['0'.repeat(31) + '1', null, null],
                  chunk_is_uploaded: [true, false, false] };
  const record = Blob.write(draft);
  const shared = new Uint8Array(new SharedArrayBuffer(record.length + 8), 8, record.length);
  shared.set(record);
  assert.deepStrictEqual(Blob.read(shared), Blob.read(record));
  const parameter = new Uint8Array(new SharedArrayBuffer(4));
  parameter.set([7, 0, 0, 0]);
  assert.deepStrictEqual(Message.writeIPCEventAddListener(21, 5, parameter),
                         Message.writeIPCEventAddListener(21, 5, Uint8Array.from([7, 0, 0, 0])));
});

// The record readers check a record and then convert it, and the
// conversion runs script code (setters on Object.prototype). Neither that
// code nor another thread may change the bytes between the two: a reader
// converts a copy of what it checked.
test('a record reader converts the bytes it checked', async (t) => {
  // In the child: a draft of many chunks, its record, and a summary of what
  // Blob.read gives for it.
  const draft = `
    const COUNT = 4096;
    const ids = Array.from({ length: COUNT }, (_, i) => i.toString(16).padStart(32, '0'));
    const uploaded = ids.map((_, i) => i % 2 === 0);
    const record = addon.Blob.write({ file_size: COUNT * addon.Blob.CHUNK_SIZE, chunk_ids: ids,
                                      chunk_is_uploaded: uploaded });
    const summary = (read) => JSON.stringify([read.file_size, read.chunk_ids, read.chunk_is_uploaded]);
    const expected = JSON.stringify([COUNT * addon.Blob.CHUNK_SIZE, ids, uploaded]);`;

  await t.test('a setter that moves the buffer away and frees it', () => {
    // The record sits at the start of a buffer large enough that freeing
    // it gives its pages back; the setter of a field set before the chunk
    // table is converted moves the buffer to a clone and lets it go.
    const result = runNode(`${draft}
      let buffer = new ArrayBuffer(64 << 20);
      const bytes = new Uint8Array(buffer, 0, record.length);
      bytes.set(record);
      Object.defineProperty(Object.prototype, 'file_size', {
        configurable: true,
        set(value) {
          Object.defineProperty(this, 'file_size', { value, enumerable: true, writable: true });
          buffer = structuredClone(buffer, { transfer: [buffer] });
          buffer = null;
          global.gc();
        },
      });
      const read = addon.Blob.read(bytes);
      delete Object.prototype.file_size;
      console.log(JSON.stringify({ detached: bytes.byteLength === 0, same: summary(read) === expected }));`,
    { args: ['--expose-gc'] });
    assertEndedCleanly(result, 'buffer moved during the conversion');
    const seen = JSON.parse(result.stdout.trim().split('\n').pop());
    assert.deepStrictEqual(seen, { detached: true, same: true });
  });

  await t.test('a SharedArrayBuffer that a worker keeps changing', () => {
    // The worker flips the chunk table's count and offsets to values that
    // point far outside the record and back, then leaves them a moment;
    // each read either gives the record or throws, never reads outside it.
    const result = runNode(`${draft}
      const { Worker } = require('worker_threads');
      const shared = new SharedArrayBuffer(record.length);
      new Uint8Array(shared).set(record);
      const worker = new Worker(\`
        const { workerData } = require('worker_threads');
        const words = new Int32Array(workerData.shared, 0, 4096);
        const kept = Int32Array.from(words);
        for (;;) {
          for (let i = 4; i < words.length; i++) words[i] = 0x7ffffff0;
          for (let i = 4; i < words.length; i++) words[i] = kept[i];
          for (let spin = 0; spin < 20000; spin++) Atomics.load(words, 0);
        }\`, { eval: true, workerData: { shared } });
      const bytes = new Uint8Array(shared);
      let whole = 0, refused = 0, other = 0;
      for (let i = 0; i < 3000; i++) {
        try {
          if (summary(addon.Blob.read(bytes)) === expected) whole++; else other++;
        } catch (error) {
          if (error.message !== 'Invalid data') throw error;
          refused++;
        }
      }
      worker.terminate();
      console.log(JSON.stringify({ whole, refused, other }));`);
    assertEndedCleanly(result, 'record changed by a worker');
    const seen = JSON.parse(result.stdout.trim().split('\n').pop());
    assert.strictEqual(seen.whole + seen.refused + seen.other, 3000, JSON.stringify(seen));
  });
});
