// DriveDB beside a running daemon that has a drive mounted: both work on
// the one database at once, and the instance's close leaves the daemon
// serving.
'use strict';

const test = require('node:test');
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { Fixture, loadModule } = require('./fixture');

const { DriveDB } = loadModule();

let fixture;
test.before(() => {
  fixture = new Fixture();
});
test.after(() => fixture.cleanup());

test('getVersion beside the daemon, which goes on serving after close', async (t) => {
  if (!fixture.requireFuse(t)) return;
  const db = fixture.createDatabase();
  await fixture.startDaemon(db);
  const mountPoint = fixture.mount(db, 1, 'AddonVolume', fixture.path('base'));

  const instance = new DriveDB();
  instance.open(db);
  assert.deepStrictEqual(instance.getVersion(), { major: 0, minor: 4, patch: 8 });
  // The daemon writes the database through the mount meanwhile.
  fs.writeFileSync(path.join(mountPoint, 'before.txt'), 'written while open\n');
  fixture.runOk(db, 'status');
  assert.deepStrictEqual(instance.getVersion(), { major: 0, minor: 4, patch: 8 });
  instance.close();

  // Still answering, reading and writing: the instance's close dropped no
  // lock of the daemon's.
  fixture.runOk(db, 'status');
  fs.writeFileSync(path.join(mountPoint, 'after.txt'), 'written after close\n');
  assert.strictEqual(fs.readFileSync(path.join(mountPoint, 'before.txt'), 'utf8'), 'written while open\n');
  assert.strictEqual(fs.readFileSync(path.join(mountPoint, 'after.txt'), 'utf8'), 'written after close\n');
  const listing = fixture.runOk(db, 'fs:lookup', '1', '/after.txt');
  assert.match(listing, /after\.txt/);
});
