// Counts the CONFIG_CHANGE dispatches made while it lives, for the tests of
// the commands that must (or must not) ask the daemon to reconcile.
//
// Thread safety: the test's thread, which dispatches the events.
#pragma once

#include "common/event_emitter.h"

class ConfigChanges {
 public:
  ConfigChanges() {
    id_ = EventEmitterBase::get(CONFIG_CHANGE)
              ->add_listener({}, [](ConstArray<unsigned char>, void* count) { ++*static_cast<int*>(count); }, &count);
  }
  ~ConfigChanges() { EventEmitterBase::get(CONFIG_CHANGE)->remove_listener(id_); }
  ConfigChanges(const ConfigChanges&) = delete;
  ConfigChanges& operator=(const ConfigChanges&) = delete;

  int count = 0;

 private:
  int id_ = 0;
};
