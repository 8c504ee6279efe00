// PutBatchDelegate: an optional second face of a model delegate whose store
// can hold back the index rows of a run of object writes and write them all
// at once, much faster than one by one (the drive database's reference
// rows). patch_apply, which stores every node it rebuilds in a row, looks
// for it with dynamic_cast and brackets its writes; a delegate without it
// stores everything at once as usual.
//
// Thread safety: as the delegate's.
#pragma once

class PutBatchDelegate {
 public:
  // Inside the bracket put_object may hold back the reference rows of the
  // objects it stores; the objects themselves are readable through
  // object() at once. REQUIRES: no batch is open.
  virtual void begin_put_batch() = 0;
  // Writes what was held back and closes the bracket. False when not all
  // of it was written: the run of writes has failed.
  virtual bool end_put_batch() = 0;

 protected:
  ~PutBatchDelegate() = default;
};
