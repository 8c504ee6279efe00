// The schema steps of the drive database, v0.4.0 to v0.4.8. Each step sits
// in a source file of its own and registers itself with Migration::define
// from that file's static initialiser; the flag it sets there is declared
// here so that code can refer to every step file.
//
// A static library only contributes the object files something refers to,
// so a step file that nothing names would be dropped, and its registration
// with it. DriveDB::open calls require_all, which names every flag.
//
// Thread safety: the flags are written during static initialisation and
// only read afterwards.
#pragma once

namespace migration_steps {

extern const bool v0_4_0_to_v0_4_1_registered;
extern const bool v0_4_1_to_v0_4_2_registered;
extern const bool v0_4_2_to_v0_4_3_registered;
extern const bool v0_4_3_to_v0_4_4_registered;
extern const bool v0_4_4_to_v0_4_5_registered;
extern const bool v0_4_5_to_v0_4_6_registered;
extern const bool v0_4_6_to_v0_4_7_registered;
extern const bool v0_4_7_to_v0_4_8_registered;

// True when every step registered. Calling it links every step file.
bool require_all();

}  // namespace migration_steps
