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
