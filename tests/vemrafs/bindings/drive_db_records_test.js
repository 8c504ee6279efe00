// DriveDB's record objects on a database the daemon wrote: a drive synced
// from the test server and mounted, with a 20 MiB file written into it and
// not committed, read beside the running daemon and after it stopped.
'use strict';

const test = require('node:test');
const assert = require('assert');
const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Fixture, loadModule, waitFor, isAlive } = require('./fixture');

const { DriveDB } = loadModule();
const DRIVE = 3;
const USER = 'e2e@example.com';
const ZERO_ID = '0'.repeat(64);
const BIG_FILE = 'big.bin';
const BIG_SIZE = 20 * 1048576;
const COMMIT = 48;
const TREE = 16;
const FILE = 32;
const HEX64 = /^[0-9a-f]{64}$/;

let fixture;
let db;
let daemonPid;
let mountPoint;
let serverPid;
let skipped = null;

// The drive's files on the server: a folder and small files.
function seedFiles(dir) {
  fs.mkdirSync(path.join(dir, 'docs'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'readme.txt'), 'hello\n');
  fs.writeFileSync(path.join(dir, 'docs', 'a.txt'), 'first\n');
  fs.writeFileSync(path.join(dir, 'docs', 'b.txt'), 'second\n');
}

// Runs fn on a freshly opened instance, closed after it.
function withInstance(dir, fn) {
  const instance = new DriveDB();
  instance.open(dir);
  try {
    return fn(instance);
  } finally {
    instance.close();
  }
}

// The value of key (hex) in table as `mdb_dump` prints it, as bytes.
function dumpedValue(dir, table, keyHex) {
  const lines = childProcess.execFileSync('mdb_dump', ['-s', table, dir], { encoding: 'utf8' }).split('\n');
  const start = lines.indexOf('HEADER=END') + 1;
  for (let i = start; i + 1 < lines.length; i += 2) {
    if (lines[i] === 'DATA=END') break;
    if (lines[i] === ` ${keyHex}`) return Buffer.from(lines[i + 1].slice(1), 'hex');
  }
  return null;
}

// Replaces the value of key (hex) in table with LMDB's load tool.
function loadValue(dir, table, keyHex, value) {
  const dump = childProcess.execFileSync('mdb_dump', ['-s', table, dir], { encoding: 'utf8' }).split('\n');
  const header = dump.slice(0, dump.indexOf('HEADER=END') + 1).filter((line) => !line.startsWith('db_pagesize='));
  const input = [...header, ` ${keyHex}`, ` ${value.toString('hex')}`, 'DATA=END', ''].join('\n');
  childProcess.execFileSync('mdb_load', ['-s', table, dir], { input });
}

function u64Hex(value) {
  const buffer = Buffer.alloc(8);
  buffer.writeBigUInt64LE(BigInt(value));
  return buffer.toString('hex');
}

// The operation of the local patch that gives the big file its blob, and
// that blob's id.
function bigFileDraft(patch) {
  if (!patch) return null;
  // The new file is an input of its own, set as an entry of the root.
  const root = patch.operations.find((op) => op.entries_to_set && op.entries_to_set[BIG_FILE]);
  if (!root) return null;
  const ref = root.entries_to_set[BIG_FILE][1];
  const operation = patch.operations.find((op) => op.input_ref === ref && op.blob && op.blob[1]);
  return operation ? operation.blob[1] : null;
}

test.before(async () => {
  fixture = new Fixture();
  const reason = (() => {
    if (process.getuid() !== 0) return 'mount tests need root';
    if (!fs.existsSync('/dev/fuse')) return '/dev/fuse is missing';
    return null;
  })();
  if (reason) {
    if (process.env.CI === 'true') throw new Error(`${reason} (CI=true: mount tests must not be skipped)`);
    skipped = reason;
    return;
  }
  const serverRoot = fixture.path('server');
  const source = fixture.path('source');
  seedFiles(source);
  const imported = childProcess.spawnSync(
    process.env.VEMRAFS_TEST_SERVER_BIN,
    ['import', '--root', serverRoot, 'http://127.0.0.1:1/e2e/Drive', source],
    { encoding: 'utf8' },
  );
  assert.strictEqual(imported.status, 0, `import failed: ${imported.stdout}${imported.stderr}`);
  const origin = await fixture.startServer(serverRoot);
  serverPid = fixture.pids[fixture.pids.length - 1];

  db = fixture.path('db');
  fixture.runOk(db, 'init');
  fixture.runOk(db, 'config:drive', String(DRIVE), '--create', '--remote', `${origin}/e2e/Drive`, '--user', USER);
  daemonPid = await fixture.startDaemon(db, { inproc: true, args: ['--no-auto-commit'] });
  await waitFor(
    () =>
      withInstance(db, (instance) => {
        const drive = instance.lookupDrive(DRIVE);
        return drive && drive.local_head !== ZERO_ID && drive.local_head === drive.remote_head;
      }),
    `drive ${DRIVE} did not sync: ${fixture.run(db, 'query').output}`,
  );
  // The token the daemon got for the drive is stored once it synced.
  await waitFor(() => withInstance(db, (instance) => instance.getAllTokens().length > 0), 'no token was stored');
  mountPoint = fixture.mount(db, DRIVE, 'Records', fixture.path('base'));

  // With the server gone the upload cannot finish the draft, which keeps
  // its chunk table while the tests read it.
  process.kill(serverPid, 'SIGTERM');
  await waitFor(() => !isAlive(serverPid), 'the test server did not stop');
  fs.writeFileSync(path.join(mountPoint, BIG_FILE), crypto.randomBytes(BIG_SIZE));
  let seen = null;
  await waitFor(
    () =>
      withInstance(db, (instance) => {
        const patch = instance.lookupDrive(DRIVE).local_patch;
        const draft = bigFileDraft(patch);
        seen = { draft: draft && instance.lookupBlob(draft), drafts: instance.getAllDraftBlobs(), patch };
        // The hasher fills the chunk ids after the write; the tests read
        // the record more than once and need it to stand still.
        return (
          draft &&
          seen.draft !== null &&
          seen.draft.file_size === BIG_SIZE &&
          seen.draft.chunk_ids.every((chunk) => chunk !== null)
        );
      }),
    `the local patch does not hold ${BIG_FILE} with its hashed draft`,
  ).catch((err) => {
    throw new Error(`${err.message}; last seen: ${JSON.stringify(seen)}`);
  });
});
test.after(() => fixture.cleanup());

function requireSetUp(t) {
  if (skipped) t.skip(skipped);
  return !skipped;
}

test('drives: the keys in order, the uncommitted local patch, and unknown drives', (t) => {
  if (!requireSetUp(t)) return;
  withInstance(db, (instance) => {
    const drives = instance.getAllDrives();
    assert.strictEqual(drives.length, 1);
    const drive = drives[0];
    assert.deepStrictEqual(Object.keys(drive), [
      '__size__', 'drive_number', 'remote_uri', 'user', 'local_head', 'remote_head', 'root_ino', 'read_only', 'local_patch',
    ]);
    assert.strictEqual(drive.drive_number, DRIVE);
    assert.match(drive.remote_uri, /\/e2e\/Drive$/);
    assert.strictEqual(drive.user, USER);
    assert.match(drive.local_head, HEX64);
    assert.strictEqual(drive.read_only, false);
    assert.ok(drive.root_ino > 0);
    assert.deepStrictEqual(Object.keys(drive.local_patch), ['inputs', 'operations']);
    // The root's operation sets the new entry to an input of its own: the
    // new file, with the inode the daemon gave it.
    const { inputs, operations } = drive.local_patch;
    assert.deepStrictEqual(inputs[1], { type: 'ROOT', ino: drive.root_ino });
    const rootOp = operations.find((op) => op.entries_to_set && op.entries_to_set[BIG_FILE]);
    const [before, after] = rootOp.entries_to_set[BIG_FILE];
    assert.strictEqual(before, 0);
    assert.deepStrictEqual(Object.keys(inputs[after]), ['type', 'node_type', 'ino']);
    assert.strictEqual(inputs[after].type, 'UNLINKED');
    assert.strictEqual(inputs[after].node_type, FILE);
    const fileOp = operations.find((op) => op.input_ref === after && op.blob);
    assert.strictEqual(fileOp.blob[0], null);
    assert.match(bigFileDraft(drive.local_patch), /^draft-[0-9a-f]{64}-[0-9a-f]{14}$/);
    assert.deepStrictEqual(instance.lookupDrive(DRIVE), drive);
    assert.strictEqual(instance.lookupDrive(7), null);
  });
});

test('objects: the head commit, its tree, a file, and their references', (t) => {
  if (!requireSetUp(t)) return;
  withInstance(db, (instance) => {
    const head = instance.lookupDrive(DRIVE).local_head;
    const commit = instance.lookupObject(head);
    assert.deepStrictEqual(Object.keys(commit), [
      'type', '__size__', 'executable', 'time_created', 'xattrs', 'authors', 'root', 'parent', 'rename_hints',
    ]);
    assert.strictEqual(commit.type, COMMIT);
    assert.ok(Array.isArray(commit.authors) && commit.authors.every((author) => typeof author === 'string'));
    assert.match(commit.root, HEX64);
    assert.match(commit.parent, HEX64);
    assert.ok(Array.isArray(commit.rename_hints));

    const root = instance.lookupObject(commit.root);
    assert.deepStrictEqual(Object.keys(root), ['type', '__size__', 'executable', 'time_created', 'xattrs', 'entries']);
    assert.strictEqual(root.type, TREE);
    assert.deepStrictEqual(Object.keys(root.entries).sort(), ['docs', 'readme.txt']);
    assert.deepStrictEqual(instance.lookupObjectRefs(commit.root), [head]);

    const file = instance.lookupObject(root.entries['readme.txt']);
    assert.deepStrictEqual(Object.keys(file), ['type', '__size__', 'executable', 'time_created', 'xattrs', 'blob_id']);
    assert.strictEqual(file.type, FILE);
    assert.match(file.blob_id, /^main-6-[0-9a-f]{64}$/);
    assert.deepStrictEqual(instance.lookupBlobRefs(file.blob_id), [root.entries['readme.txt']]);
    const committedText = (method) =>
      `DriveDB.${method}() was provided with a committed blob (we don't store those in the DB)`;
    assert.throws(() => instance.lookupBlob(file.blob_id), { message: committedText('lookupBlob') });
    assert.throws(() => instance.lookupBlobRaw(file.blob_id), { message: committedText('lookupBlobRaw') });

    // The raw copy is the record: its first word's size bits are its length.
    const raw = instance.lookupObjectRaw(head);
    assert.ok(raw instanceof ArrayBuffer);
    assert.strictEqual(raw.byteLength, commit.__size__);
    assert.strictEqual(instance.lookupObject('ff'.repeat(32)), null);
  });
});

test('blobs: the uncommitted draft with its three chunks, listed in full form', (t) => {
  if (!requireSetUp(t)) return;
  withInstance(db, (instance) => {
    const id = bigFileDraft(instance.lookupDrive(DRIVE).local_patch);
    const draft = instance.lookupBlob(id);
    assert.deepStrictEqual(Object.keys(draft), ['__size__', 'flags', 'file_size', 'chunk_ids', 'chunk_is_uploaded']);
    assert.strictEqual(draft.file_size, BIG_SIZE);
    assert.strictEqual(draft.chunk_ids.length, 3);
    for (const chunk of draft.chunk_ids) assert.match(chunk, /^[0-9a-f]{32}$/);
    assert.strictEqual(draft.chunk_is_uploaded.length, 3);
    assert.ok(draft.chunk_is_uploaded.every((bit) => typeof bit === 'boolean'));
    const raw = instance.lookupBlobRaw(id);
    assert.strictEqual(raw.byteLength, draft.__size__);

    const machineId = instance.getGlobals().machine_id;
    assert.strictEqual(id.slice(6, 70), machineId);
    const drafts = instance.getAllDraftBlobs();
    assert.ok(drafts.includes(id), `${id} is not in ${drafts}`);
    for (const each of drafts) assert.match(each, /^draft-[0-9a-f]{64}-[0-9a-f]{14}$/);
    assert.strictEqual(instance.lookupBlob(`draft-${machineId}-00000000000000`), null);
  });
});

test('inodes: the root with its entries, and the raw copy as LMDB stores it', (t) => {
  if (!requireSetUp(t)) return;
  withInstance(db, (instance) => {
    const rootIno = instance.lookupDrive(DRIVE).root_ino;
    const root = instance.lookupInode(rootIno);
    assert.deepStrictEqual(Object.keys(root), [
      '__size__', 'ino', 'parent_ino', 'entry_name', 'time_last_accessed', 'time_content_modified',
      'time_metadata_modified', 'object_base', 'xattrs_nosync', 'entries_nosync', 'entries_to_inos',
    ]);
    assert.strictEqual(root.ino, rootIno);
    const entries = Object.entries(root.entries_to_inos);
    assert.ok(entries.length > 0, 'the root inode lists no entry');
    for (const [name, ino] of entries) assert.ok(['docs', 'readme.txt'].includes(name) && ino > 0, `${name}: ${ino}`);
    const raw = instance.lookupInodeRaw(rootIno);
    assert.strictEqual(raw.byteLength, root.__size__);
    const dumped = dumpedValue(db, 'inodes', u64Hex(rootIno));
    assert.ok(dumped, 'mdb_dump lists no such inode');
    assert.ok(Buffer.from(raw).equals(dumped), 'the raw copy differs from the stored value');
    assert.strictEqual(instance.lookupInode(2 ** 40), null);
    assert.strictEqual(instance.lookupInodeRaw(2 ** 40), null);
  });
});

test('globals while the daemon runs, after config --host, and after stop', async (t) => {
  if (!requireSetUp(t)) return;
  const query = fixture.runOk(db, 'query');
  withInstance(db, (instance) => {
    const globals = instance.getGlobals();
    assert.strictEqual(typeof globals.next_ino, 'number');
    assert.ok(globals.next_ino > 1);
    assert.match(query, new RegExp(`machine_id\\s+${globals.machine_id}`), query);
    assert.strictEqual(typeof globals.ipc_port, 'number');
    assert.strictEqual(globals.ipc_subprotocol, 'vemrafs-host-v1');
    assert.strictEqual(globals.host_executable, null);
  });
  fixture.runOk(db, 'config', '--host', process.execPath);
  withInstance(db, (instance) => assert.strictEqual(instance.getGlobals().host_executable, process.execPath));

  // The drive's token, decrypted with this machine's key, and never
  // printed by a process logging at trace level.
  const printed = childProcess.spawnSync(process.env.VEMRAFS_BIN, ['-d', db, 'raw:token', String(DRIVE)], {
    encoding: 'utf8',
  });
  assert.strictEqual(printed.status, 0, printed.stdout + printed.stderr);
  const value = printed.stdout;
  assert.ok(value.length > 0);
  withInstance(db, (instance) => {
    const tokens = instance.getAllTokens();
    const token = tokens.find((each) => each.value === value);
    assert.ok(token, `no token has the value raw:token prints among ${tokens.length}`);
    assert.deepStrictEqual(Object.keys(token), ['__size__', 'encrypted', 'type', 'uri', 'time_issued', 'time_expiry', 'value']);
    assert.strictEqual(token.encrypted, false);
  });
  const child = childProcess.spawnSync(
    process.execPath,
    ['-e', `const { DriveDB } = require(process.argv[1]); const d = new DriveDB(); d.open(process.argv[2]);
            const n = d.getAllTokens().length; d.close(); console.log('tokens', n);`,
      process.env.VEMRAFS_NODE_MODULE, db],
    { encoding: 'utf8', env: { ...process.env, SPDLOG_LEVEL: 'trace' } },
  );
  assert.strictEqual(child.status, 0, child.stderr);
  assert.match(child.stdout, /tokens [1-9]/);
  assert.ok(!`${child.stdout}${child.stderr}`.includes(value), 'the token value was printed');

  fixture.runOk(db, 'stop');
  await waitFor(() => !isAlive(daemonPid), 'the daemon did not stop');
  withInstance(db, (instance) => {
    const globals = instance.getGlobals();
    assert.strictEqual(globals.ipc_port, null);
    assert.strictEqual(globals.ipc_subprotocol, null);
  });

  // Under another seed the key differs: the token stays encrypted.
  fixture.runOk(db, 'config', '--seed', 'another seed');
  withInstance(db, (instance) => {
    const tokens = instance.getAllTokens();
    const token = tokens.find((each) => each.encrypted);
    assert.ok(token, 'no token stayed encrypted');
    assert.deepStrictEqual(Object.keys(token.value), ['__size__', 'checksum', 'iv', 'payload']);
    assert.ok(token.value.iv instanceof Uint8Array);
    assert.strictEqual(token.value.iv.length, 16);
    assert.ok(token.value.payload instanceof Uint8Array);
    assert.strictEqual(token.value.payload.length % 16, 0);
    assert.strictEqual(token.value.__size__, 24 + token.value.payload.length);
  });

  // A second drive without a remote has no local patch.
  fixture.runOk(db, 'config:drive', '4', '--create', '--empty');
  withInstance(db, (instance) => {
    assert.deepStrictEqual(instance.getAllDrives().map((drive) => drive.drive_number), [DRIVE, 4]);
    assert.strictEqual(instance.lookupDrive(4).local_patch, null);
  });
});

test('a local patch in the other stored format reads as null', async (t) => {
  if (!requireSetUp(t)) return;
  const dir = fixture.path('other-format');
  fs.mkdirSync(dir);
  const source = new DriveDB();
  source.open(db);
  await source.createSnapshot(`${dir}/data.mdb`);
  source.close();

  // The drive record's local patch pointer sits at byte 96 (relative to
  // itself); the patch's first word carries the format bit (bit 31).
  const key = Buffer.alloc(4);
  key.writeUInt32LE(DRIVE);
  const record = dumpedValue(dir, 'drives', key.toString('hex'));
  const patchAt = 96 + record.readInt32LE(96);
  record.writeUInt32LE((record.readUInt32LE(patchAt) | 0x80000000) >>> 0, patchAt);
  loadValue(dir, 'drives', key.toString('hex'), record);

  withInstance(dir, (instance) => {
    const drives = instance.getAllDrives();
    assert.strictEqual(drives[0].drive_number, DRIVE);
    assert.strictEqual(drives[0].local_patch, null);
    // The single lookup refuses such a drive altogether.
    assert.strictEqual(instance.lookupDrive(DRIVE), null);
  });
});
