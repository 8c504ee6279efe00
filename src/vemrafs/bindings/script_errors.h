// The errors every function of the Node.js module throws: plain script
// Errors with fixed texts ("not found" is not an error but null), made in
// one place so that the texts stay the same across the module.
//
// Each function returns the Napi::Error for the caller to throw; the module
// is built with node-addon-api's C++ exceptions, so a thrown Napi::Error
// becomes the script exception of the call that is running, and a failure
// of the host inside node-addon-api (making a value, setting a property)
// arrives the same way.
//
// Thread safety: the script thread of the environment only.
#pragma once

#include <napi.h>

#include <exception>

// "<class>.<method>() requires 1 argument: <name> (<kind>)": the argument
// is missing, surplus or of another kind.
Napi::Error argument_error(Napi::Env env, const char* method, const char* name, const char* kind);

// "<method>() failed: DB is not open", method naming its class
// ("DriveDB.getVersion").
Napi::Error not_open_error(Napi::Env env, const char* method);

// "BEGIN_TXN_READONLY failed: " or "BEGIN_TXN_READWRITE failed: " and the
// text of what the transaction's begin threw.
Napi::Error begin_readonly_error(Napi::Env env, const std::exception& thrown);
Napi::Error begin_readwrite_error(Napi::Env env, const std::exception& thrown);

// "<method>() failed": a database operation reported failure.
Napi::Error operation_error(Napi::Env env, const char* method);

// "Failed to commit DB transaction".
Napi::Error commit_error(Napi::Env env);
