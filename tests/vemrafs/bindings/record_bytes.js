// Builds records byte by byte for the codec tests, in the layouts the
// daemon writes: little-endian fields, arrays as a u32 count and an i32
// offset counted from the offset field, relative pointers counted from
// themselves. Tests edit the bytes afterwards to forge broken records.
'use strict';

class RecordBytes {
  constructor(capacity = 1 << 16) {
    this.view = new DataView(new ArrayBuffer(capacity));
    this.end = 0;
  }

  // Reserves n zero bytes at the next multiple of align; their offset.
  alloc(n, align = 8) {
    this.end = Math.ceil(this.end / align) * align;
    const at = this.end;
    this.end += n;
    return at;
  }

  u8(at, value) {
    this.view.setUint8(at, value);
  }
  u32(at, value) {
    this.view.setUint32(at, value >>> 0, true);
  }
  i32(at, value) {
    this.view.setInt32(at, value, true);
  }
  u64(at, value) {
    this.view.setBigUint64(at, BigInt(value), true);
  }

  // The array field at `at`: count elements starting at target.
  array(at, count, target) {
    this.u32(at, count);
    this.i32(at + 4, count ? target - (at + 4) : 0);
  }
  pointer(at, target) {
    this.i32(at, target - at);
  }

  // Appends the text's bytes; the array field at `at` names them.
  text(at, text) {
    const bytes = Buffer.from(text, 'utf8');
    const target = this.alloc(bytes.length, 1);
    new Uint8Array(this.view.buffer, target, bytes.length).set(bytes);
    this.array(at, bytes.length, target);
  }

  // A blob id of storage class main with size and a 64-digit hash.
  blobId(at, size, hashHex) {
    this.u64(at, BigInt(size) << 8n);
    new Uint8Array(this.view.buffer, at + 8, 32).set(Buffer.from(hashHex, 'hex'));
  }

  // A copy of the bytes written so far.
  bytes() {
    return new Uint8Array(this.view.buffer.slice(0, this.end));
  }
}

module.exports = { RecordBytes };
