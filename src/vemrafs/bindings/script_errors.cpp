/*
 * Builds the module's script errors by joining fixed wording to the caller's names or the caught
 * exception's text; nothing is thrown here.
 */
#include "vemrafs/bindings/script_errors.h"

#include <string>

// With "DriveDB.f", "ino" and "number" the text is "DriveDB.f() requires 1 argument: ino
// (number)".
Napi::Error argument_error(Napi::Env env, const char* method, const char* name, const char* kind) {
  return Napi::Error::New(env, std::string(method) + "() requires 1 argument: " + name + " (" + kind + ")");
}

Napi::Error not_open_error(Napi::Env env, const char* method) {
  return Napi::Error::New(env, std::string(method) + "() failed: DB is not open");
}

Napi::Error begin_readonly_error(Napi::Env env, const std::exception& thrown) {
  // The text is copied, so the error outlives the caught exception.
  return Napi::Error::New(env, std::string("BEGIN_TXN_READONLY failed: ") + thrown.what());
}

Napi::Error begin_readwrite_error(Napi::Env env, const std::exception& thrown) {
  return Napi::Error::New(env, std::string("BEGIN_TXN_READWRITE failed: ") + thrown.what());
}

Napi::Error operation_error(Napi::Env env, const char* method) {
  return Napi::Error::New(env, std::string(method) + "() failed");
}

Napi::Error commit_error(Napi::Env env) { return Napi::Error::New(env, "Failed to commit DB transaction"); }
