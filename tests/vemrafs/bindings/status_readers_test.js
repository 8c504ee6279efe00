// The status record readers on records built byte by byte in the daemon's
// layouts: the shapes scripts receive, and the bytes each reader refuses
// (every reference must lie in the bytes before anything is read).
'use strict';

const test = require('node:test');
const assert = require('assert');
const { loadModule } = require('./fixture');
const { RecordBytes } = require('./record_bytes');

const addon = loadModule();
const { MountState, NetworkState, BasicNetworkState, ChunkState, RequestStatus } = addon;

const HASH_A = 'aa'.repeat(32);
const HASH_B = 'bb'.repeat(32);

function throwsInvalid(fn, what) {
  assert.throws(fn, (err) => err.message === 'Invalid data', what);
}

// One mount (drive 3, MOUNTED, root ino 5, path, two handles, one read
// stream that the reader leaves out) and the offsets of its parts.
function mountStates({ path = '/mnt/drive', mounts = 1 } = {}) {
  const r = new RecordBytes();
  const top = r.alloc(12);
  const table = r.alloc(4 * mounts, 4);
  r.array(top + 4, mounts, table);
  let pathField = null;
  for (let m = 0; m < mounts; m++) {
    const state = r.alloc(56);
    r.pointer(table + 4 * m, state);
    r.u8(state + 4, MountState.MOUNTED);
    r.u32(state + 8, 3 + m);
    r.u64(state + 16, 5);
    r.text(state + 24, path);
    pathField = state + 24;
    const handles = r.alloc(2 * 24);
    r.array(state + 32, 2, handles);
    for (let h = 0; h < 2; h++) {
      r.u8(handles + 24 * h, 1);
      r.u64(handles + 24 * h + 8, 100 + h);
      r.u64(handles + 24 * h + 16, 7000 + h);
    }
    const streams = r.alloc(32);
    r.array(state + 48, 1, streams);
    r.u32(state, r.end - state);
  }
  r.u32(top, r.end);
  return { r, pathField };
}

// A network record: two connections, a transfer of ten chunks, one read
// request, one range request and one download, with the offsets that the
// tests forge.
function networkState() {
  const r = new RecordBytes();
  const top = r.alloc(44);

  const connections = r.alloc(8, 4);
  r.array(top + 4, 2, connections);
  const first = r.alloc(28);
  r.pointer(connections, first);
  r.u8(first + 4, addon.DriveConnectionState.IDLE);
  r.u32(first + 8, 3);
  r.text(first + 12, 'ws://127.0.0.1:1/drive/3');
  r.u32(first, r.end - first);
  const second = r.alloc(28);
  r.pointer(connections + 4, second);
  r.u8(second + 4, addon.DriveConnectionState.ERROR_NETWORK);
  r.u32(second + 8, 4);
  r.text(second + 20, 'connection refused');
  r.u32(second, r.end - second);

  const transfers = r.alloc(4, 4);
  r.array(top + 12, 1, transfers);
  const transfer = r.alloc(128);
  r.pointer(transfers, transfer);
  r.blobId(transfer + 8, 10 * 8388608, HASH_A);
  r.u32(transfer + 48, 3);
  r.u8(transfer + 52, addon.BlobTransferState.SENDING_UPDATE);
  r.u8(transfer + 54, 1);
  const states = [7, 7, 0, 8, 7, 1, 2, 5, 6, 9].map((s) => s);
  const chunkStates = r.alloc(states.length, 1);
  states.forEach((s, i) => r.u8(chunkStates + i, s));
  r.array(transfer + 56, states.length, chunkStates);
  r.u32(transfer, r.end - transfer);

  const reads = r.alloc(112);
  r.array(top + 20, 1, reads);
  r.u32(reads, 41);
  r.u8(reads + 4, RequestStatus.ACTIVE);
  r.u8(reads + 5, 3);
  r.u8(reads + 6, 4);
  r.u32(reads + 8, 3);
  r.blobId(reads + 24, 1000, HASH_B);
  r.u64(reads + 64, 10);
  r.u64(reads + 72, 2n ** 60n + 1n);

  const ranges = r.alloc(104);
  r.array(top + 28, 1, ranges);
  r.u8(ranges, RequestStatus.QUEUED);
  r.i32(ranges + 4, 41);
  r.i32(ranges + 8, -1);
  r.u32(ranges + 12, 3);
  r.blobId(ranges + 16, 1000, HASH_B);
  r.u64(ranges + 56, 10);
  r.u64(ranges + 64, 20);

  const downloads = r.alloc(4, 4);
  r.array(top + 36, 1, downloads);
  const download = r.alloc(192);
  r.pointer(downloads, download);
  r.u8(download + 10, RequestStatus.ACTIVE);
  r.i32(download + 4, 9);
  r.u8(download + 11, 2);
  r.u64(download + 16, 0);
  r.u64(download + 24, 1000);
  r.u64(download + 32, 500);
  r.u32(download + 56, 3);
  r.blobId(download + 64, 1000, HASH_B);
  r.text(download + 104, 'http://127.0.0.1:1/blobs/b');
  r.u64(download + 120, 1700000000000);
  r.u64(download + 152, 1700000000100);
  r.u32(download, ((r.end - download) << 8) | 1);

  r.u32(top, r.end);
  return { r, top, download };
}

test('MountState.read gives one object per mount, handles and watchers, no read streams', () => {
  const { r } = mountStates();
  const bytes = r.bytes();
  const mounts = MountState.read(bytes);
  assert.strictEqual(mounts.length, 1);
  const [mount] = mounts;
  assert.deepStrictEqual(Object.keys(mount), ['__size__', 'status', 'drive_number', 'root_ino', 'mount_path', 'handles', 'watchers']);
  assert.strictEqual(mount.status, MountState.MOUNTED);
  assert.strictEqual(mount.drive_number, 3);
  assert.strictEqual(mount.root_ino, 5);
  assert.strictEqual(mount.mount_path, '/mnt/drive');
  assert.deepStrictEqual(mount.handles, [
    { ino: 100, flags: 1, pointer: 7000 },
    { ino: 101, flags: 1, pointer: 7001 },
  ]);
  assert.deepStrictEqual(mount.watchers, []);
  assert.strictEqual(MountState.read(mountStates({ mounts: 2 }).r.bytes()).length, 2);

  const empty = new RecordBytes();
  empty.u32(empty.alloc(12), 12);
  assert.deepStrictEqual(MountState.read(empty.bytes()), []);
});

test('NetworkState.read gives the connections, transfers and requests in their script shapes', () => {
  const { r } = networkState();
  const state = NetworkState.read(r.bytes());
  assert.deepStrictEqual(Object.keys(state), ['__size__', 'drive_connections', 'transfers', 'read_requests', 'range_requests', 'resource_requests']);
  assert.strictEqual(state.__size__, r.end);
  const [idle, failed] = state.drive_connections;
  assert.deepStrictEqual(
    { ...idle, __size__: undefined },
    { __size__: undefined, status: 5, drive_number: 3, remote_uri: 'ws://127.0.0.1:1/drive/3', error_message: null },
  );
  assert.strictEqual(failed.remote_uri, '');
  assert.strictEqual(failed.error_message, 'connection refused');

  const [transfer] = state.transfers;
  assert.deepStrictEqual(Object.keys(transfer), ['__size__', 'blob_id', 'drive_number', 'status', 'is_local', 'chunks_finished', 'chunks_total']);
  assert.strictEqual(transfer.blob_id, `main-${10 * 8388608}-${HASH_A}`);
  assert.strictEqual(transfer.drive_number, 3);
  assert.strictEqual(transfer.status, addon.BlobTransferState.SENDING_UPDATE);
  assert.strictEqual(transfer.is_local, true);
  assert.strictEqual(transfer.chunks_finished, 3);
  assert.strictEqual(transfer.chunks_total, 10);
  assert.strictEqual(ChunkState.UPLOAD_DONE, 7);

  assert.deepStrictEqual(state.read_requests, [
    {
      status: RequestStatus.ACTIVE,
      drive_number: 3,
      blob_id: `main-1000-${HASH_B}`,
      requester: 3,
      priority: 4,
      id: 41,
      // Above 2^53: the nearest double.
      range_min: 10,
      range_max: 2 ** 60,
    },
  ]);
  assert.deepStrictEqual(state.range_requests, [
    {
      status: RequestStatus.QUEUED,
      read_request_id: 41,
      resource_request_id: -1,
      drive_number: 3,
      blob_id: `main-1000-${HASH_B}`,
      range_min: 10,
      range_max: 20,
    },
  ]);
  const [download] = state.resource_requests;
  assert.deepStrictEqual(download, {
    __size__: download.__size__,
    type: 1,
    status: RequestStatus.ACTIVE,
    id: 9,
    priority: 2,
    range_min: 0,
    range_max: 1000,
    range_current: 500,
    drive_num: 3,
    blob_id: `main-1000-${HASH_B}`,
    url: 'http://127.0.0.1:1/blobs/b',
    time_started: 1700000000000,
    time_to_first_header: 0,
    time_to_first_byte: 1700000000100,
    time_to_last_byte: 0,
  });
  assert.ok(download.__size__ >= 192);
});

test('BasicNetworkState.read gives one object per drive', () => {
  const r = new RecordBytes();
  const top = r.alloc(12);
  const table = r.alloc(8, 4);
  r.array(top + 4, 2, table);
  for (let i = 0; i < 2; i++) {
    const entry = r.alloc(24, 4);
    r.pointer(table + 4 * i, entry);
    r.u32(entry, 24);
    r.u32(entry + 4, 3 + i);
    r.u32(entry + 8, 2);
    r.u32(entry + 12, 5);
    r.u64(entry + 16, 123456789 + i);
  }
  r.u32(top, r.end);
  assert.deepStrictEqual(BasicNetworkState.read(r.bytes()), {
    __size__: r.end,
    transfers: [
      { __size__: 24, drive_number: 3, blobs_left: 2, chunks_left: 5, bytes_left: 123456789 },
      { __size__: 24, drive_number: 4, blobs_left: 2, chunks_left: 5, bytes_left: 123456790 },
    ],
  });
});

test('the readers refuse bytes whose references leave them', () => {
  const network = networkState();
  const mounts = mountStates();
  const forged = [];
  const add = (what, read, build) => forged.push([what, read, build]);

  add('a zero-length array', MountState.read, () => new Uint8Array(0));
  add('a zero-length array', NetworkState.read, () => new Uint8Array(0));
  add('a zero-length array', BasicNetworkState.read, () => new Uint8Array(0));
  add('a network record read as mounts', MountState.read, () => network.r.bytes());
  add('a network record cut by one byte', NetworkState.read, () => network.r.bytes().subarray(0, network.r.end - 1));
  add('a mounts record cut by one byte', MountState.read, () => mounts.r.bytes().subarray(0, mounts.r.end - 1));
  add('the last URL moved past the end', NetworkState.read, () => {
    const r = networkState().r;
    const url = network.download + 104;
    r.i32(url + 4, r.end - (url + 4) - 3);
    return r.bytes();
  });
  add('a URL outside its download', NetworkState.read, () => {
    const { r, download } = networkState();
    r.u32(download, (192 << 8) | 1);
    return r.bytes();
  });
  add('a download smaller than its fixed part', NetworkState.read, () => {
    const { r, download } = networkState();
    r.u32(download, (100 << 8) | 1);
    return r.bytes();
  });
  add('a null download pointer', NetworkState.read, () => {
    const { r, top } = networkState();
    const table = top + 40 + new DataView(r.view.buffer).getInt32(top + 40, true);
    r.i32(table, 0);
    return r.bytes();
  });
  add('more read requests than the bytes hold', NetworkState.read, () => {
    const { r, top } = networkState();
    r.u32(top + 20, 1000);
    return r.bytes();
  });
  add('more range requests than the bytes hold', NetworkState.read, () => {
    const { r, top } = networkState();
    r.u32(top + 28, 1000);
    return r.bytes();
  });
  add('a mount path running past the end', MountState.read, () => {
    const { r, pathField } = mountStates();
    r.u32(pathField, r.end);
    return r.bytes();
  });
  for (const [what, read, build] of forged) throwsInvalid(() => read(build()), what);
  for (const read of [MountState.read, NetworkState.read, BasicNetworkState.read]) {
    assert.throws(() => read([1, 2, 3, 4]), { message: 'Expects 1 argument: typed array' });
  }
});
