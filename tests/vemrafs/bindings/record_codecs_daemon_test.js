// The record codecs on records the daemon wrote: Object.read and Blob.read
// of raw database records give the objects the DriveDB lookups give, and
// the id Blob.computeFinishedBlobId computes from MD5 chunk ids (taken
// here with Node's own crypto module) is the one the daemon committed.
'use strict';

const test = require('node:test');
const assert = require('assert');
const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Fixture, loadModule, waitFor } = require('./fixture');

const addon = loadModule();
const { DriveDB, Blob } = addon;
const ObjectCodec = addon.Object;

const CHUNK = 8388608;
const BIG_SIZE = 20 * 1024 * 1024;
// A 20 MiB upload to the test server on a loaded machine.
const COMMIT_LIMIT_MS = 2 * Number(process.env.VEMRAFS_ADDON_STARTUP_LIMIT_MS || 90000);

let fixture;
test.before(() => {
  fixture = new Fixture();
});
test.after(() => fixture.cleanup());

// Reads with a DriveDB opened for the one call.
function withDb(db, read) {
  const instance = new DriveDB();
  instance.open(db);
  try {
    return read(instance);
  } finally {
    instance.close();
  }
}

// The commit, root tree and file object of name on drive 1, once the
// file's object names a committed blob; null before.
function committedFile(instance, name) {
  const drive = instance.lookupDrive(1);
  if (!drive || !drive.local_head || /^0+$/.test(drive.local_head)) return null;
  const commit = instance.lookupObject(drive.local_head);
  const tree = commit && instance.lookupObject(commit.root);
  const fileId = tree && tree.entries && tree.entries[name];
  const file = fileId && instance.lookupObject(fileId);
  if (!file || !/^main-/.test(file.blob_id)) return null;
  return { ids: { commit: drive.local_head, tree: commit.root, file: fileId }, file };
}

test('Object.read and Blob.read give what the lookups give, and the committed id is the MD5 chunks\' id', async (t) => {
  if (!fixture.requireFuse(t)) return;
  const source = fixture.path('source');
  fs.mkdirSync(source);
  fs.writeFileSync(path.join(source, 'seed.txt'), 'seed\n');
  const serverRoot = fixture.path('server');
  const imported = childProcess.spawnSync(
    process.env.VEMRAFS_TEST_SERVER_BIN,
    ['import', '--root', serverRoot, 'http://127.0.0.1:1/e2e/Codecs', source],
    { encoding: 'utf8' },
  );
  assert.strictEqual(imported.status, 0, imported.stdout + imported.stderr);
  const origin = await fixture.startServer(serverRoot);
  const db = fixture.createDatabase({ remote: `${origin}/e2e/Codecs`, user: 'e2e@example.com' });
  await fixture.startDaemon(db);
  await waitFor(() => fixture.run(db, 'fs:lookup', '1', '/seed.txt').status === 0, 'the drive did not sync');
  const mountPoint = fixture.mount(db, 1, 'Codecs', fixture.path('base'));

  const big = crypto.randomBytes(BIG_SIZE);
  fs.writeFileSync(path.join(mountPoint, 'big.bin'), big);
  const found = await waitFor(() => withDb(db, (instance) => committedFile(instance, 'big.bin')), 'big.bin was not committed', COMMIT_LIMIT_MS);

  const ids = [];
  for (let at = 0; at < big.length; at += CHUNK) {
    ids.push(crypto.createHash('md5').update(big.subarray(at, at + CHUNK)).digest('hex'));
  }
  assert.strictEqual(ids.length, 3);
  assert.strictEqual(Blob.computeFinishedBlobId(BIG_SIZE, ids), found.file.blob_id);

  withDb(db, (instance) => {
    for (const [kind, id] of Object.entries(found.ids)) {
      const raw = instance.lookupObjectRaw(id);
      assert.ok(raw instanceof ArrayBuffer, kind);
      assert.deepStrictEqual(ObjectCodec.read(new Uint8Array(raw)), instance.lookupObject(id), kind);
    }
    // A header that claims one byte more than the record holds.
    const raw = new Uint8Array(instance.lookupObjectRaw(found.ids.commit));
    const header = new DataView(raw.buffer);
    header.setUint32(0, header.getUint32(0, true) + 256, true);
    assert.throws(() => ObjectCodec.read(raw), { message: 'Invalid data' });
  });

  // A draft that cannot finish while no upload reaches storage.
  const faults = `${origin}/_control/faults`;
  let response = await fetch(faults, { method: 'POST', body: JSON.stringify({ route: 'storage_put', action: 'status', status: 503, count: -1 }) });
  assert.strictEqual(response.status, 200);
  try {
    fs.writeFileSync(path.join(mountPoint, 'draft.bin'), crypto.randomBytes(CHUNK + 100));
    // The daemon may change a draft between two reads: compare once the raw
    // record is the same before and after the lookup.
    let last = null;
    await waitFor(() => withDb(db, (instance) => {
      for (const draft of instance.getAllDraftBlobs()) {
        const before = instance.lookupBlobRaw(draft);
        const object = instance.lookupBlob(draft);
        const after = instance.lookupBlobRaw(draft);
        if (!before || !after || !Buffer.from(before).equals(Buffer.from(after))) continue;
        last = { draft, read: Blob.read(new Uint8Array(before)), object };
        assert.deepStrictEqual(last.read, last.object, draft);
        return true;
      }
      return false;
    }), 'no draft could be read');
    assert.strictEqual(last.read.file_size > 0, true);
  } finally {
    response = await fetch(faults, { method: 'DELETE' });
    assert.strictEqual(response.status, 200);
  }
});
