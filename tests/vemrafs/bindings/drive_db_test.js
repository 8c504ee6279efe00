// DriveDB on databases made by the program, without a daemon: its states,
// its argument and open failures, and one database held once per process.
'use strict';

const test = require('node:test');
const assert = require('assert');
const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const { Fixture, loadModule } = require('./fixture');

const { DriveDB } = loadModule();
const CURRENT_VERSION = { major: 0, minor: 4, patch: 8 };

let fixture;
let db; // a database made by `vemrafs init`, shared by the tests
test.before(() => {
  fixture = new Fixture();
  db = fixture.createDatabase();
});
test.after(() => fixture.cleanup());

// A plain Error (not a TypeError or another class) with exactly this text.
function assertError(call, text) {
  assert.throws(call, (err) => {
    assert.strictEqual(err.constructor, Error);
    assert.strictEqual(err.message, text);
    return true;
  });
}

function assertClosed(instance) {
  assertError(() => instance.getVersion(), 'DriveDB.getVersion() failed: DB is not open');
}

// A copy of the shared database (data file only) in a new directory.
function copyOfDatabase(name) {
  const dir = fixture.path(name);
  fs.mkdirSync(dir);
  fs.copyFileSync(`${db}/data.mdb`, `${dir}/data.mdb`);
  return dir;
}

// Stores [major, minor, patch] as the database's "db_version", with LMDB's
// own dump and load tools, as the mount tests edit records.
function storeVersion(dir, [major, minor, patch]) {
  const dump = childProcess.execFileSync('mdb_dump', ['-s', 'global', dir], { encoding: 'utf8' }).split('\n');
  const start = dump.indexOf('HEADER=END') + 1;
  const header = dump.slice(0, start).filter((line) => !line.startsWith('db_pagesize='));
  const keyIndex = dump.findIndex(
    (line, i) => i >= start && line.startsWith(' ') && Buffer.from(line.slice(1), 'hex').toString().replace(/\0$/, '') === 'db_version',
  );
  assert.ok(keyIndex > 0, 'the database stores a db_version');
  const value = Buffer.alloc(12);
  value.writeInt32LE(major, 0);
  value.writeInt32LE(minor, 4);
  value.writeInt32LE(patch, 8);
  const load = [...header, dump[keyIndex], ` ${value.toString('hex')}`, 'DATA=END', ''].join('\n');
  childProcess.execFileSync('mdb_load', ['-s', 'global', dir], { input: load });
}

function digest(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

test('a new instance is closed: getVersion fails, close does nothing', () => {
  const instance = new DriveDB('ignored', 2);
  assertClosed(instance);
  assert.strictEqual(instance.close(), undefined);
  assert.strictEqual(instance.close(), undefined);
  assertClosed(instance);
});

test('the class cannot be called without new', () => {
  assert.throws(() => DriveDB(), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
});

test('open, getVersion and close on a database made by init', () => {
  const instance = new DriveDB();
  assert.strictEqual(instance.open(db), undefined);
  assert.deepStrictEqual(instance.getVersion(), CURRENT_VERSION);
  // Methods without arguments ignore those they are given.
  assert.deepStrictEqual(instance.getVersion(5), CURRENT_VERSION);
  // Open again: closes and reopens.
  instance.open(db);
  assert.deepStrictEqual(instance.getVersion(), CURRENT_VERSION);
  assert.strictEqual(instance.close(), undefined);
  assertClosed(instance);
});

test('open refuses anything but one string argument', () => {
  const instance = new DriveDB();
  for (const args of [[], [1], ['a', 'b'], [null], [{ toString: () => db }]]) {
    assertError(() => instance.open(...args), 'DriveDB.open() requires 1 argument: rootDir (string)');
  }
});

test('a failed open leaves an open instance closed, the database untouched', async (t) => {
  const empty = fixture.path('empty');
  fs.mkdirSync(empty);
  // A link in place of the data file is refused even where it leads to a
  // real database.
  const linked = fixture.path('linked');
  fs.mkdirSync(linked);
  fs.symlinkSync(`${db}/data.mdb`, `${linked}/data.mdb`);
  const older = copyOfDatabase('older');
  storeVersion(older, [0, 4, 7]);
  const newer = copyOfDatabase('newer');
  storeVersion(newer, [0, 5, 0]);
  const directoryInPlace = fixture.path('directory-in-place');
  fs.mkdirSync(`${directoryInPlace}/data.mdb`, { recursive: true });

  const cases = [
    { name: 'an empty directory', dir: empty, text: "DB doesn't exist" },
    { name: 'a missing directory', dir: fixture.path('missing'), text: "DB doesn't exist" },
    { name: 'a directory as data file', dir: directoryInPlace, text: "DB doesn't exist" },
    { name: 'a linked data file', dir: linked, text: "DB doesn't exist" },
    { name: 'an older schema', dir: older, text: 'ERR_MIGRATE_NECESSARY' },
    { name: 'a newer schema', dir: newer, text: 'ERR_VERSION_TOO_NEW' },
  ];
  for (const { name, dir, text } of cases) {
    await t.test(name, () => {
      const before = fs.existsSync(`${dir}/data.mdb`) && fs.statSync(`${dir}/data.mdb`).isFile() ? digest(`${dir}/data.mdb`) : null;
      const instance = new DriveDB();
      instance.open(db);
      assertError(() => instance.open(dir), text);
      assertClosed(instance);
      // Neither migrated nor otherwise written.
      if (before) assert.strictEqual(digest(`${dir}/data.mdb`), before);
      // The failed open released the shared database: another instance
      // opens it.
      const other = new DriveDB();
      other.open(db);
      other.close();
    });
  }
});

test('one database is open in one instance of the process at a time', () => {
  const first = new DriveDB();
  const second = new DriveDB();
  first.open(db);
  assertError(() => second.open(db), 'DB is already open in this process');
  assertClosed(second);
  // Another name of the same directory is the same database.
  const alias = fixture.path('alias');
  fs.symlinkSync(db, alias);
  assertError(() => second.open(`${alias}/`), 'DB is already open in this process');
  assert.deepStrictEqual(first.getVersion(), CURRENT_VERSION);

  first.close();
  second.open(db);
  assert.deepStrictEqual(second.getVersion(), CURRENT_VERSION);
  // Reopening its own database is no conflict.
  second.open(db);
  second.close();
});

// Every method in the class's order, with the argument a closed instance is
// given in the not-open table (only createSnapshot checks it first).
const METHODS = [
  'open', 'close', 'getVersion', 'getGlobals', 'getAllDrives', 'getAllTokens', 'lookupDrive', 'lookupObject',
  'lookupObjectRefs', 'lookupBlob', 'lookupBlobRefs', 'lookupInode', 'getAllDraftBlobs', 'getMaxCacheSize',
  'setMaxCacheSize', 'getCacheClearRatio', 'setCacheClearRatio', 'getCacheCleanInterval', 'setCacheCleanInterval',
  'getCacheRootDir', 'setCacheRootDir', 'setMaxDownloadSpeed', 'setMaxUploadSpeed', 'getMaxDownloadSpeed',
  'getMaxUploadSpeed', 'lookupObjectRaw', 'lookupBlobRaw', 'lookupInodeRaw', 'createSnapshot',
];
const ZERO_ID = '0'.repeat(64);
const COMMITTED_BLOB = `main-5-${'ab'.repeat(32)}`;
const COMMITTED_TEXT = (method) =>
  `DriveDB.${method}() was provided with a committed blob (we don't store those in the DB)`;

test('the class has the 29 methods in order, with default attributes', () => {
  assert.deepStrictEqual(Object.getOwnPropertyNames(DriveDB.prototype), ['constructor', ...METHODS]);
  for (const name of METHODS) {
    const descriptor = Object.getOwnPropertyDescriptor(DriveDB.prototype, name);
    assert.strictEqual(typeof descriptor.value, 'function', name);
    assert.deepStrictEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [false, false, false], name);
  }
  assert.deepStrictEqual(Object.getOwnPropertyNames(DriveDB).sort(), ['length', 'name', 'prototype']);
});

test('a closed instance answers every method but open and close with its not-open text', () => {
  const instance = new DriveDB();
  for (const name of METHODS.slice(2)) {
    const args = name === 'createSnapshot' ? [fixture.path('never.mdb')] : [];
    assertError(() => instance[name](...args), `DriveDB.${name}() failed: DB is not open`);
  }
  assert.strictEqual(instance.close(), undefined);
  // createSnapshot checks its argument before the open state.
  assertError(() => instance.createSnapshot(), 'DriveDB.createSnapshot() requires 1 argument: snapshotFilename (string)');
  assert.ok(!fs.existsSync(fixture.path('never.mdb')));
});

test('each method with an argument refuses the wrong ones with its text', () => {
  const instance = new DriveDB();
  instance.open(db);
  const cases = [
    ['lookupDrive', 'drive_number (number)', [[], ['3'], [3, 4]]],
    ['lookupObject', 'object_id (ObjectId string)', [[], ['xyz'], [ZERO_ID.slice(1)], [ZERO_ID + '0'], [`0x${ZERO_ID.slice(2)}`], [`${ZERO_ID} `], [1]]],
    ['lookupObjectRefs', 'object_id (ObjectId string)', [[], ['xyz'], [ZERO_ID, ZERO_ID]]],
    ['lookupBlob', 'blob_id (BlobId string)', [[], ['main-1-00'], [ZERO_ID]]],
    ['lookupBlobRefs', 'blob_id (BlobId string)', [[], ['main-1-00']]],
    ['lookupInode', 'ino (number)', [[], [1, 2], ['1']]],
    ['setMaxCacheSize', 'max_cache_size (number)', [[], ['5'], [5, 6]]],
    ['setCacheClearRatio', 'cache_clear_ratio (number)', [[], ['0.5']]],
    ['setCacheCleanInterval', 'cache_clean_interval (number)', [[], [null]]],
    ['setCacheRootDir', 'cache_root_dir (string)', [[], [5], ['a', 'b']]],
    ['setMaxDownloadSpeed', 'max_download_speed (number)', [[], [true]]],
    ['setMaxUploadSpeed', 'max_upload_speed (number)', [[], [{}]]],
    ['lookupObjectRaw', 'object_id (ObjectId string)', [[], ['xyz']]],
    ['lookupBlobRaw', 'blob_id (BlobId string)', [[], ['draft-1']]],
    ['lookupInodeRaw', 'ino (number)', [[], ['1']]],
    ['createSnapshot', 'snapshotFilename (string)', [[], [1], ['a', 'b']]],
  ];
  for (const [method, argument, argumentLists] of cases) {
    for (const args of argumentLists) {
      assertError(() => instance[method](...args), `DriveDB.${method}() requires 1 argument: ${argument}`);
    }
  }
  // Upper-case digits are read; unknown ids and inos are null.
  assert.strictEqual(instance.lookupObject('AB'.repeat(32)), null);
  assert.strictEqual(instance.lookupObject(ZERO_ID), null);
  assert.strictEqual(instance.lookupObjectRaw(ZERO_ID), null);
  assert.strictEqual(instance.lookupInode(987654321), null);
  assert.strictEqual(instance.lookupInodeRaw(987654321), null);
  assert.strictEqual(instance.lookupDrive(7), null);
  assert.deepStrictEqual(instance.lookupObjectRefs(ZERO_ID), []);
  // A committed id: refused by the draft lookups, allowed for references.
  assertError(() => instance.lookupBlob(COMMITTED_BLOB), COMMITTED_TEXT('lookupBlob'));
  assertError(() => instance.lookupBlobRaw(COMMITTED_BLOB), COMMITTED_TEXT('lookupBlobRaw'));
  assert.deepStrictEqual(instance.lookupBlobRefs(COMMITTED_BLOB), []);
  assert.strictEqual(instance.lookupBlob(`draft-${'cd'.repeat(32)}-00000000000001`), null);
  // Methods without arguments ignore those given; a failed call left no
  // transaction behind.
  assert.deepStrictEqual(instance.getAllDraftBlobs('x', 1), []);
  assert.deepStrictEqual(instance.getVersion(), CURRENT_VERSION);
  instance.close();
});

test('a database made by init: its globals, drive, tokens and drafts', () => {
  const instance = new DriveDB();
  instance.open(db);
  const globals = instance.getGlobals();
  assert.deepStrictEqual(Object.keys(globals), ['next_ino', 'machine_id', 'ipc_port', 'ipc_subprotocol', 'host_executable']);
  assert.strictEqual(typeof globals.next_ino, 'number');
  assert.match(globals.machine_id, /^[0-9a-f]{64}$/);
  assert.notStrictEqual(globals.machine_id, ZERO_ID);
  const query = fixture.runOk(db, 'query');
  assert.match(query, new RegExp(`machine_id\\s+${globals.machine_id}`), query);
  assert.strictEqual(globals.ipc_port, null);
  assert.strictEqual(globals.ipc_subprotocol, null);
  assert.strictEqual(globals.host_executable, null);

  const drives = instance.getAllDrives();
  assert.strictEqual(drives.length, 1);
  assert.deepStrictEqual(Object.keys(drives[0]), [
    '__size__', 'drive_number', 'remote_uri', 'user', 'local_head', 'remote_head', 'root_ino', 'read_only', 'local_patch',
  ]);
  assert.strictEqual(drives[0].drive_number, 1);
  assert.strictEqual(drives[0].read_only, false);
  assert.strictEqual(drives[0].local_patch, null);
  assert.deepStrictEqual(instance.lookupDrive(1), drives[0]);
  assert.deepStrictEqual(instance.getAllTokens(), []);
  assert.deepStrictEqual(instance.getAllDraftBlobs(), []);
  instance.close();
});

test('settings: the defaults, the number conversions, and the program reads what was set', () => {
  const dir = copyOfDatabase('settings');
  const instance = new DriveDB();
  instance.open(dir);
  assert.deepStrictEqual(
    [instance.getMaxCacheSize(), instance.getCacheClearRatio(), instance.getCacheCleanInterval(),
      instance.getCacheRootDir(), instance.getMaxDownloadSpeed(), instance.getMaxUploadSpeed()],
    [25600, 0.9, 300000, '', 0, 0],
  );
  const cases = [
    // [setter, argument, getter, read back]
    ['setMaxCacheSize', -1, 'getMaxCacheSize', 4294967295],
    ['setMaxCacheSize', 4294967301, 'getMaxCacheSize', 5],
    ['setMaxCacheSize', NaN, 'getMaxCacheSize', 0],
    ['setMaxCacheSize', 7.9, 'getMaxCacheSize', 7],
    ['setCacheCleanInterval', 1.9, 'getCacheCleanInterval', 1],
    ['setCacheCleanInterval', -2.7, 'getCacheCleanInterval', -2],
    ['setCacheCleanInterval', Infinity, 'getCacheCleanInterval', 0],
    ['setCacheClearRatio', 7, 'getCacheClearRatio', 7],
    ['setCacheClearRatio', 0.25, 'getCacheClearRatio', 0.25],
    ['setMaxDownloadSpeed', -1, 'getMaxDownloadSpeed', 4294967295],
    ['setMaxUploadSpeed', 2 ** 32 + 3, 'getMaxUploadSpeed', 3],
    ['setCacheRootDir', '/tmp/cache \u00e9', 'getCacheRootDir', '/tmp/cache \u00e9'],
  ];
  for (const [setter, argument, getter, expected] of cases) {
    assert.strictEqual(instance[setter](argument), undefined);
    assert.strictEqual(instance[getter](), expected, `${setter}(${argument})`);
  }
  instance.setMaxCacheSize(5);
  // The program, in its own process, reads the value set here.
  assert.match(fixture.runOk(dir, 'cache', 'get', 'max-size'), /^Max cache size: 5MB$/m);
  assert.match(fixture.runOk(dir, 'cache', 'get', 'root-dir'), /\/tmp\/cache \u00e9/);
  instance.close();
});

test('snapshots: a 0600 copy of the database; an existing file is refused and kept; close waits for the copy', async () => {
  const instance = new DriveDB();
  instance.open(db);
  const dir = fixture.path('snapshot');
  fs.mkdirSync(dir);
  const file = `${dir}/data.mdb`;

  const pending = instance.createSnapshot(file);
  assert.ok(pending instanceof Promise);
  // Counted from the call on, whatever the pool thread is doing.
  assertError(() => instance.close(), 'DriveDB.close() failed: a background task is still running');
  assertError(() => instance.open(db), 'DriveDB.open() failed: a background task is still running');
  // The instance stays open and answers.
  assert.deepStrictEqual(instance.getVersion(), CURRENT_VERSION);
  assert.strictEqual(await pending, null);
  assert.strictEqual(fs.statSync(file).mode & 0o777, 0o600);

  const before = digest(file);
  let rejection;
  await instance.createSnapshot(file).then(
    () => assert.fail('a second snapshot onto the same file resolved'),
    (reason) => {
      rejection = reason;
    },
  );
  assert.strictEqual(typeof rejection, 'string');
  assert.strictEqual(rejection, 'Create snapshot failed');
  assert.strictEqual(digest(file), before);
  const missingDir = fixture.path('no-such-dir/data.mdb');
  await assert.rejects(instance.createSnapshot(missingDir), (reason) => reason === 'Create snapshot failed');
  assert.ok(!fs.existsSync(missingDir));

  // Settled: close and open work again.
  const drives = instance.getAllDrives();
  instance.close();
  const copy = new DriveDB();
  copy.open(dir);
  assert.deepStrictEqual(copy.getAllDrives(), drives);
  copy.close();
});
